// The trace writer: records are valid JSON whatever their texts hold, a held-back record
// comes out only before what follows it, and the file is owner-only, bounded, and rolled
// over to one older file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "host_link/host_trace.h"
#include "host_link/process_exit.h"
#include "trace/record.h"
#include "trace/tracer.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

namespace fs = std::filesystem;
using trace::Record;

// The fraction of a nanosecond is dropped: at(1.5) is 1500000 ns, and at(12.3456789) is 12345678
// ns.
std::chrono::nanoseconds at(double ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
}

// The fixed seed makes the random texts the same on each run, so a failure can be repeated.
TEST(TraceRecord, TextsOfAnyBytesMakeValidJsonThatReadsBackAsTheRepairedText) {
  std::mt19937 random(7);
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(1.5); }, false);
  // Each pair is the text written and the text expected back. The embedded NUL needs an explicit
  // length, or the literal would end at "a". In the last pair each byte that cannot belong to
  // valid UTF-8 becomes its own U+FFFD: one for the lone C3 with the "(" after it kept, three for
  // the encoded surrogate, four for the code point above U+10FFFF.
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"quote\" backslash\\ newline\n tab\t nul",
       std::string("quote\" backslash\\ newline\n tab\t nul")},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"Привет «робот» →", "Привет «робот» →"},
      {"bad \xC3( \xED\xA0\x80 \xF4\x90\x80\x80 end",
       "bad \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const auto& [text, expected] : fixed) {
    tracer.write(Record("note").text("text", text));
    const auto parsed = boost::json::parse(memory.lines.back()).as_object();
    EXPECT_EQ(parsed.at("text").as_string(), expected) << memory.lines.back();
  }
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 39, so the empty text is tried too.
    std::string text(random() % 40, '\0');
    for (char& c : text) c = static_cast<char>(random());
    tracer.write(Record("note").text("text", text).integer("n", i));
    boost::system::error_code ec;
    auto v = boost::json::parse(memory.lines.back(), ec);
    ASSERT_FALSE(ec) << memory.lines.back();
    // The number written after the text must survive, which shows that no random byte closed the
    // string early or swallowed the next field.
    EXPECT_EQ(v.as_object().at("n"), i);
  }
}

TEST(TraceRecord, KindTimeAndEpochComeFirst) {
  MemoryTrace memory;
  // The stray digits check that times are cut to microseconds, not rounded: 12345678 ns prints as
  // 12.345, where rounding would give 12.346.
  trace::Tracer tracer(
      memory, [] { return at(12.3456789); }, false);
  // No epoch has been set yet, so a record marked inAttempt carries no "ep".
  tracer.write(Record("call").inAttempt().text("op", "x"));
  tracer.setEpoch(3);
  tracer.write(
      Record("call").inAttempt().text("op", "y").beginObject("e").integer("a", 1).endObject());
  // Epoch 3 is in force by now, but this record is not marked inAttempt and so must not show it.
  tracer.write(Record("cmd").text("t", "scan"));
  // Checks the commas around nested values: between elements, after an empty element, and before a
  // field that follows the closed array.
  tracer.write(Record("call")
                   .beginArray("records")
                   .beginElement()
                   .integer("a", 1)
                   .endObject()
                   .beginElement()
                   .endObject()
                   .endArray()
                   .integer("count", 2));
  EXPECT_EQ(memory.lines, (std::vector<std::string>{
                              R"({"k":"call","ms":12.345,"op":"x"})",
                              R"({"k":"call","ms":12.345,"ep":3,"op":"y","e":{"a":1}})",
                              R"({"k":"cmd","ms":12.345,"t":"scan"})",
                              R"({"k":"call","ms":12.345,"records":[{"a":1},{}],"count":2})"}));
}

TEST(TraceRecord, PayloadsAreBase64AndCutAtTheirBound) {
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(0); }, true);
  tracer.write(Record("x").data("b64", "hello", 5));
  EXPECT_EQ(memory.lines.back(), R"({"k":"x","ms":0.000,"b64":"aGVsbG8="})");
  const std::string big(trace::kMaxDataBytesPerRecord + 10, 'z');
  tracer.write(Record("x").data("b64", big.data(), big.size()));
  const auto parsed = boost::json::parse(memory.lines.back()).as_object();
  // Base64 turns each started group of three bytes into four characters, so this is the length for
  // exactly the bound: the ten extra bytes are gone and nothing else is. For "hello" above, (5 +
  // 2) / 3 * 4 gives 8.
  EXPECT_EQ(parsed.at("b64").as_string().size(), (trace::kMaxDataBytesPerRecord + 2) / 3 * 4);
  EXPECT_EQ(parsed.at("truncated"), true);
}

// However long the texts a host sends, a record stays within its bound: each text is cut
// at a character, and the record says so.
TEST(TraceRecord, EveryRecordStaysWithinItsBoundWhateverItsTexts) {
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(0); }, true);
  const std::string huge(std::size_t{20} << 20, 'x');
  const std::string controls(std::size_t{1} << 20, '\x01');  // six bytes each as JSON
  std::string cyrillic;
  // Each letter takes two bytes, so a cut at an arbitrary byte could split one; the parse or the
  // prefix comparison below would then fail.
  for (int i = 0; i < 100'000; ++i) cyrillic += "п";
  const std::string payload(std::size_t{100} << 10, 'z');
  struct Row {
    const char* name;
    Record record;
    std::string firstText;  // the text the first field began as
  };
  Row rows[] = {
      {"a note of 20 MiB", Record("note"), huge},
      {"control characters", Record("note"), controls},
      {"Cyrillic", Record("note"), cyrillic},
      {"three long texts", Record("cmd"), huge},
      {"a long text and a payload", Record("callback"), huge},
  };
  // In each row the first text added must be the one stored as firstText, because the loop
  // compares the two.
  rows[0].record.text("text", huge);
  rows[1].record.text("text", controls);
  rows[2].record.text("text", cyrillic);
  rows[3].record.text("t", huge).text("addr", huge).text("name", huge);
  rows[4].record.text("op", huge).data("b64", payload.data(), payload.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tracer.write(row.record);
    const std::string& line = memory.lines.back();
    EXPECT_LE(line.size(), trace::kMaxRecordBytes);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(0, 200);
    const auto& object = parsed.as_object();
    EXPECT_EQ(object.at("truncated"), true);
    // Found by position, which works because the parsed object keeps the order of the fields and
    // no epoch is set here; an "ep" would shift the index by one.
    const auto& first = object.begin()[2].value().as_string();  // after "k" and "ms"
    // Keeping the bound by dropping the whole text would not do.
    EXPECT_GT(first.size(), 0u);
    // What was kept must equal the beginning of the original text, byte for byte.
    EXPECT_EQ(row.firstText.compare(0, first.size(), first.data(), first.size()), 0)
        << "the text is cut, not changed";
    // Compared in the raw line, since a parsed object would hide a repeated key. The row with
    // three long texts could otherwise mark itself once for each cut.
    EXPECT_EQ(line.find("\"truncated\""), line.rfind("\"truncated\"")) << "marked once";
  }
  // A text cut inside a nested object marks the record itself, where a reader looks.
  Record nested("call");
  nested.text("op", "services").beginArray("records").beginElement().text("name", huge)
      .endObject().endArray();
  tracer.write(nested);
  {
    const std::string& line = memory.lines.back();
    const auto parsed = boost::json::parse(line);
    EXPECT_EQ(parsed.at("truncated"), true);
    EXPECT_FALSE(parsed.at("records").at(0).as_object().contains("truncated"));
    EXPECT_EQ(line.find("\"truncated\""), line.rfind("\"truncated\"")) << "marked once";
  }
  // A list of any length keeps the bound: the elements that do not fit are left out whole,
  // and what is written is still JSON, marked. So is an object nested in a full record.
  for (const bool longNames : {false, true}) {
    SCOPED_TRACE(longNames ? "long names" : "short names");
    Record services("call");
    services.text("op", "services").integer("count", 5001).beginArray("records");
    for (int i = 0; i < 5001; ++i) {
      services.beginElement()
          .text("name", longNames ? std::string(300, 'n') : "service " + std::to_string(i))
          .integer("channel_id", i % 30)
          .boolean("spp", i % 2 == 0)
          .endObject();
    }
    // These follow an array that has already overflowed: the nested object is expected to be left
    // out, while the small plain field still gets in.
    services.endArray().beginObject("after").text("x", "y").endObject().integer("last", 1);
    tracer.write(services);
    const std::string& line = memory.lines.back();
    EXPECT_LE(line.size(), trace::kMaxRecordBytes);
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line.substr(line.size() - 200);
    EXPECT_EQ(parsed.at("truncated"), true);
    const auto& records = parsed.at("records").as_array();
    // A lower and an upper limit together: elements were dropped, but the record was not emptied
    // to make room.
    EXPECT_GT(records.size(), 100u);
    EXPECT_LT(records.size(), 5001u);
    // Element i was given i % 30, so the last one kept must match its own index. With 150 kept,
    // the last index is 149 and its channel_id 29. A half-written element would lack the field, as
    // it comes after the name.
    EXPECT_EQ(records.back().at("channel_id").as_int64(),
              static_cast<std::int64_t>((records.size() - 1) % 30))
        << "whole elements";
    // The object is missing altogether, not present and empty.
    EXPECT_FALSE(parsed.as_object().contains("after"));
    EXPECT_EQ(parsed.at("last").as_int64(), 1);
  }
  // A text within the bound is left whole and unmarked.
  tracer.write(Record("note").text("text", std::string(1000, '\x01')));
  EXPECT_EQ(memory.lines.back().find("truncated"), std::string::npos);
}

TEST(TraceRecord, AHeldRecordComesOutBeforeTheNextOrIsDiscarded) {
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(0); }, false);
  tracer.holdBack(Record("a"));
  EXPECT_TRUE(memory.lines.empty());
  // Writing "b" pushes out the held "a" first, so the order of the lines is the order of the
  // events.
  tracer.write(Record("b"));
  tracer.holdBack(Record("c"));
  tracer.discardHeld();
  tracer.write(Record("d"));
  tracer.holdBack(Record("e"));
  tracer.releaseHeld();
  // A second release has nothing left to write and must not repeat "e".
  tracer.releaseHeld();
  std::vector<std::string> kinds;
  for (const auto& l : memory.lines) kinds.emplace_back(boost::json::parse(l).at("k").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "d", "e"}));
}

// A sink that writes its lines to standard error, or, as told, ends the process in the
// middle of a write (as memory running out under the lock does) or never finishes one.
enum class Fault { None, ExitInside, HangInside };
// Atomic because the hanging write runs on another thread, while the main thread polls
// sinkEntered.
std::atomic<Fault> sinkFault{Fault::None};
std::atomic<bool> sinkEntered{false};

class FaultySink final : public trace::TraceSink {
 public:
  void writeLine(std::string_view line) override {
    // Set before any fault, so a waiting thread learns that the write has begun even though it
    // will never return.
    sinkEntered = true;
    if (sinkFault == Fault::ExitInside) exitProcess(3, "out of memory");
    if (sinkFault == Fault::HangInside) {
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    // Standard error is what the death test matches its pattern against.
    const std::string text = std::string(line) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
};

// Runs in the child process of a death test and leaves through exitProcess. The objects are static
// so that they outlive this frame: the detached thread and the exit recorder still use the tracer
// while the process is ending.
[[noreturn]] void exitWithTracerFault(Fault fault) {
  ::alarm(10);  // a hang ends by SIGALRM, not with the status asked for
  static FaultySink sink;
  static trace::Tracer tracer(
      sink, [] { return at(1); }, false);
  static TraceExitRecorder recorder(tracer);
  // Registered before any fault is started, so that the exit inside the sink also reaches the
  // recorder.
  observeExit(&recorder);
  sinkFault = fault;
  if (fault == Fault::ExitInside) tracer.write(Record("note"));  // exits inside
  if (fault == Fault::HangInside) {
    // The thread is detached because its write never returns and a join would hang. The spin after
    // it makes sure the other thread is inside the sink before this one exits.
    std::thread([] { tracer.write(Record("note")); }).detach();
    while (!sinkEntered) std::this_thread::yield();
  }
  // Status 4 differs from the 3 used inside the sink, so the status tells which exit ended the
  // process.
  exitProcess(4, "idle limit");
}

// The exit's record never waits on the tracer's lock for good: not when the exiting thread
// holds it, nor when another thread holds it and does not let go.
TEST(TraceExit, AnExitNeverWaitsForGoodOnTheTracersLock) {
  // This style starts the test binary afresh for each child instead of continuing from a bare
  // fork, which suits a child that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithTracerFault(Fault::None), ::testing::ExitedWithCode(4),
              R"(\{"k":"exit","ms":1\.000,"status":4,"cause":"idle limit"\})");
  // A wait without end would be killed by SIGALRM, which ExitedWithCode does not accept, so a
  // deadlock fails the test and does not stall it.
  EXPECT_EXIT(exitWithTracerFault(Fault::ExitInside), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(exitWithTracerFault(Fault::HangInside), ::testing::ExitedWithCode(4), "");
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X characters in place.
    char pattern[] = "/tmp/trelmo-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/t.jsonl";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file that cannot be opened gives an empty list, so check for that before calling front().
  static std::vector<std::string> linesOf(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Leaves the time out, so that tests can compare whole header lines.
  static trace::RollingFile::Header header() {
    return [](int part, std::chrono::nanoseconds) {
      return "{\"k\":\"trace\",\"part\":" + std::to_string(part) + "}";
    };
  }

  std::string dir;
  std::string path;
};

TEST_F(TraceFile, IsOwnerOnlyAndAnEarlierRunBecomesTheOlderFile) {
  { std::ofstream(path) << "earlier run\n"; }
  ::chmod(path.c_str(), 0644);
  std::string error;
  // Opening moves the file already there to ".1" and starts a new one with the header for part 1.
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  file->writeLine("{\"k\":\"x\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The earlier file was 0644, so 0600 shows that its mode was not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{R"({"k":"trace","part":1})", R"({"k":"x"})"}));
  EXPECT_EQ(linesOf(path + ".1"), std::vector<std::string>{"earlier run"});
}

TEST_F(TraceFile, NeverPassesItsLimitAndKeepsOneOlderFile) {
  constexpr std::uint64_t kLimit = 1000;
  std::string error;
  auto file = trace::RollingFile::open(path, kLimit, header(), error);
  ASSERT_TRUE(file) << error;
  const std::string line(99, 'y');  // 100 bytes with its line feed
  // The header takes 23 bytes with its line feed, so nine lines fit (923 bytes) and a tenth would
  // pass 1000. At nine lines a file, 95 lines reach an eleventh part.
  for (int i = 0; i < 95; ++i) {
    file->writeLine(line);
    // Checked after each write, since a brief overshoot would no longer show once the file had
    // rolled over.
    ASSERT_LE(fs::file_size(path), kLimit);
    if (fs::exists(path + ".1")) {
      ASSERT_LE(fs::file_size(path + ".1"), kLimit);
    }
  }
  EXPECT_GT(file->part(), 9);
  EXPECT_FALSE(fs::exists(path + ".2"));
  // Each file begins with its own header, numbered.
  const auto lines = linesOf(path);
  EXPECT_EQ(lines.front(), "{\"k\":\"trace\",\"part\":" + std::to_string(file->part()) + "}");
  // The older file must be the part just before the current one, so no part was skipped between
  // them.
  EXPECT_EQ(linesOf(path + ".1").front(),
            "{\"k\":\"trace\",\"part\":" + std::to_string(file->part() - 1) + "}");
}

// After a roll-over the new file's header is dated no later than the record after it, so
// the times in a file never go back.
TEST_F(TraceFile, TimesNeverGoBackWithinAFileAcrossRollOvers) {
  std::string error;
  auto file = trace::RollingFile::open(
      path, 600,
      [](int part, std::chrono::nanoseconds at) {
        // Uses the time handed in by the file and does not read a clock of its own.
        std::string line = "{\"k\":\"trace\",\"ms\":";
        trace::appendMillis(line, at.count());
        return line + ",\"part\":" + std::to_string(part) + "}";
      },
      error);
  ASSERT_TRUE(file) << error;
  // Every reading of the clock is a millisecond after the one before.
  auto now = std::make_shared<double>(0);
  // The counter is shared, so copies of this function would still advance one clock. As each
  // reading differs, a header dated by a later reading than its record's would show up as time
  // going back.
  trace::Tracer tracer(
      *file, [now] { return at(*now += 1); }, false);
  for (int i = 0; i < 40; ++i) {
    // Every third record is held back and comes out just before the next one, so roll-overs are
    // also tried with two records written in a row. The last, i = 39, is still held when the files
    // are read.
    if (i % 3 == 0) {
      tracer.holdBack(Record("timer").text("ev", "run"));
    } else {
      tracer.write(Record("note").text("text", std::string(40, 'n')));
    }
  }
  // With three parts or more, both files left on disk were begun by a roll-over, not by open,
  // whose header is the simple case.
  ASSERT_GE(file->part(), 3);
  for (const std::string& name : {path + ".1", path}) {
    SCOPED_TRACE(name);
    // Starts over for each file and below zero, so the header's own time is accepted even if it is
    // 0.
    double last = -1;
    const auto lines = linesOf(name);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(boost::json::parse(lines.front()).at("k"), "trace");
    for (const std::string& line : lines) {
      const double ms = boost::json::value_to<double>(boost::json::parse(line).at("ms"));
      EXPECT_GE(ms, last) << line;
      last = ms;
    }
  }
}

TEST_F(TraceFile, ALinkLeftAtThePathIsMovedAsideNeverWrittenThrough) {
  const std::string target = dir + "/target";
  { std::ofstream(target) << "keep\n"; }
  // The link points at an existing file, so a plain open for writing would follow it and change
  // that file.
  fs::create_symlink(target, path);
  std::string error;
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  file->writeLine("{}");
  // The target keeps its content, and the path itself is now a regular file of the trace's own.
  EXPECT_EQ(linesOf(target), std::vector<std::string>{"keep"});
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(TraceFile, AnUnwritablePlaceIsReported) {
  std::string error;
  // The parent directory does not exist, so creation fails whatever the user's rights; open then
  // returns a null pointer and fills in the error.
  EXPECT_FALSE(trace::RollingFile::open(dir + "/missing/t.jsonl", 1 << 20, header(), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST_F(TraceFile, ARemovedFileStopsTheTraceWithOneReport) {
  std::string error;
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  std::vector<std::string> reports;
  file->onFailure([&reports](std::string why) { reports.push_back(std::move(why)); });
  file->writeLine("{}");
  // Unlinking does not make writes to an already open descriptor fail, so the removal has to be
  // noticed in some other way than by a write error.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Many more lines follow, to show that the report is not repeated.
  for (int i = 0; i < 1000; ++i) file->writeLine("{}");
  EXPECT_EQ(reports, std::vector<std::string>{"файл удалён"});
}

TEST_F(TraceFile, AFailedWriteStopsTheTraceWithOneReport) {
  // A file size limit fails the write the way a full disk does, without filling one.
  struct Limit {
    rlimit old{};
    // By default SIGXFSZ ends the process; ignored, it leaves the write to fail with an error.
    // This initializer runs before the constructor's body, so the signal is already ignored when
    // the limit drops.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    Limit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small = old;
      // Lowers just the soft limit; the hard one stays, so the destructor may raise it again
      // without privileges.
      small.rlim_cur = 4096;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    // The limit applies to the whole process, so it has to be put back for the tests that follow.
    // It is restored before the handler, the reverse of how they were set.
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, oldHandler);
    }
  } limit;
  std::string error;
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  std::vector<std::string> reports;
  file->onFailure([&reports](std::string why) { reports.push_back(std::move(why)); });
  const std::string line(99, 'y');
  // About 10000 bytes in all: well past the 4096 allowed by the system, yet far below the trace's
  // own limit of 1 << 20, so no roll-over can start a new file and hide the failure.
  for (int i = 0; i < 100; ++i) file->writeLine(line);
  ASSERT_EQ(reports.size(), 1u);
  // rfind from position 0 tests for a prefix; the rest of the message may differ from system to
  // system.
  EXPECT_EQ(reports[0].rfind("запись не удалась: ", 0), 0u) << reports[0];
  EXPECT_LE(fs::file_size(path), 4096u);
}

}  // namespace
}  // namespace trelmo::testing
