// A host that misbehaves: stops reading, floods, sends overlong lines, leaves its streams
// non-blocking, or signals the bridge. Most tests run the program built with small bounds
// (a 64 KiB line, 64 KiB or 64 lines of unhandled input, a host stalled for 300 ms), so
// each bound is reached fast.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

const std::string kReady =
    R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
    R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack","drop-notice"]})";
// The note right after `ready` that names the stack: a prefix is enough here.
const std::string kStackNotePrefix = "стек Bluetooth: ";

bool isStackNote(const std::string& text) {
  return text.rfind(kStackNotePrefix, 0) == 0;
}
const SpawnOptions kSmallBounds{.program = TRELMO_SMALL_BOUNDS_BRIDGE_PATH};
constexpr std::size_t kSmallMaxLine = 64 * 1024;

std::string noteText(const std::optional<std::string>& line) {
  if (!line) return "<nothing>";
  const auto obj = boost::json::parse(*line).as_object();
  if (obj.at("t") != "note") return "<not a note: " + *line + ">";
  return std::string(obj.at("text").as_string());
}

// `count` lines of unknown commands whose names are `nameBytes` long: each is answered
// with a note, so a bridge that handles them has output to write.
std::string unknownCommands(std::size_t count, std::size_t nameBytes) {
  const std::string line = R"({"t":")" + std::string(nameBytes, 'u') + "\"}\n";
  std::string all;
  all.reserve(line.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += line;
  return all;
}

// A host that floods commands and never reads: the bridge reads only while it keeps up, so
// the host soon blocks in its own write, and the bridge, unable to write its answers, takes
// the host for gone and exits with status 0.
TEST(HostThatDoesNotRead, FloodBlocksTheHostAndTheBridgeExitsAfterTheStallLimit) {
  HostSocket host;
  ChildProcess child({"--socket", host.path()}, std::nullopt, kSmallBounds);
  ASSERT_TRUE(host.accept());
  const std::string flood = unknownCommands(64 * 1024, 1000);  // about 64 MiB
  const std::size_t taken = host.writeUntilBlocked(flood, 2s);
  // Socket buffers both ways, a read chunk and the 64 KiB backlog: a few MiB at most.
  EXPECT_LT(taken, std::size_t{8} << 20) << "of " << flood.size();
  EXPECT_EQ(child.waitExit(), 0);
  EXPECT_EQ(child.err().rest(), "");
}

// The same in stdio mode: standard output is a pipe the host does not read.
TEST(HostThatDoesNotRead, StdioBridgeExitsWhenStandardOutputStaysFull) {
  ChildProcess child({}, std::nullopt, kSmallBounds);
  // Each pair command answers with an event on standard output, far more than a pipe holds.
  std::string pairs;
  for (int i = 0; i < 20000; ++i)
    pairs += R"({"t":"pair","addr":"a4-c1-38-0f-22-10"})"
             "\n";
  std::thread writer([&] { child.writeStdin(pairs); });  // ends when the bridge has gone
  // The test never reads standard output (nor standard error) while the bridge runs.
  EXPECT_EQ(child.waitExitWithoutReading(), 0);
  writer.join();
}

TEST(OverlongLine, IsDroppedWithOneNoteAndReadingGoesOnAtTheNextLine) {
  const std::string tooLong = R"({"t":"send","b64":")" + std::string(kSmallMaxLine, 'A') + "\"}";
  const std::string atBound = R"({"t":")" + std::string(kSmallMaxLine - 8, 'b') + "\"}";
  ASSERT_EQ(atBound.size(), kSmallMaxLine);
  const std::string note = "строка команды длиннее 65536 байт пропущена";
  for (const bool socketMode : {true, false}) {
    SCOPED_TRACE(socketMode ? "socket" : "stdio");
    // The long line arrives in several writes and again in one; the line at the bound and
    // the one after each still count.
    const std::string input = tooLong.substr(0, 1000) + tooLong.substr(1000) + "\n" + atBound +
                              "\n" + tooLong + tooLong + "\n" + R"({"t":"after"})" + "\n";
    const std::string atBoundName = atBound.substr(6, atBound.size() - 8);
    const std::vector<std::string> want = {note, "незнакомая команда: " + atBoundName, note,
                                           "незнакомая команда: after"};
    std::optional<HostSocket> host;
    std::vector<std::string> args;
    if (socketMode) {
      host.emplace();
      args = {"--socket", host->path()};
    }
    ChildProcess child(args, std::nullopt, kSmallBounds);
    std::vector<std::string> got;
    if (socketMode) {
      ASSERT_TRUE(host->accept());
      ASSERT_EQ(host->lines().next(), kReady);
      ASSERT_TRUE(isStackNote(noteText(host->lines().next())));
      host->write(input);
      for (std::size_t i = 0; i < want.size(); ++i) got.push_back(noteText(host->lines().next()));
      host->shutdownWrite();
    } else {
      ASSERT_EQ(child.out().next(), kReady);
      ASSERT_TRUE(isStackNote(child.err().next().value_or("")));
      child.writeStdin(input);
      for (std::size_t i = 0; i < want.size(); ++i)
        got.push_back(child.err().next().value_or("<nothing>"));
      child.closeStdin();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(child.waitExit(), 0);
  }
}

// A parent that leaves standard input and output non-blocking: EAGAIN on input is no end
// of input, and EAGAIN on output loses no event.
TEST(NonBlockingStdio, NothingIsLostAndTheInputDoesNotEndEarly) {
  ChildProcess child({}, std::nullopt, SpawnOptions{.nonBlockingStdio = true});
  ASSERT_EQ(child.out().next(), kReady);
  // Nothing written yet: a bridge that took EAGAIN for the end would exit now.
  std::this_thread::sleep_for(100ms);
  constexpr int kCommands = 3000;
  std::string pairs;
  for (int i = 0; i < kCommands; ++i) {
    pairs += R"({"t":"pair","addr":")" + std::to_string(i) + "\"}\n";
  }
  std::thread writer([&] { child.writeStdin(pairs); });
  // Standard output fills while the host is busy elsewhere; then it reads everything. The
  // input stays open until then: after its end a `pair` would answer nothing.
  std::this_thread::sleep_for(200ms);
  int results = 0;
  while (results < kCommands) {
    const auto line = child.out().next();
    ASSERT_TRUE(line) << "after " << results << " results";
    const std::string want =
        R"({"t":"pair-result","addr":")" + std::to_string(results) + R"(","ok":true})";
    ASSERT_EQ(*line, want);
    ++results;
  }
  writer.join();
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
  EXPECT_EQ(child.out().rest(), "");
}

// Termination signals: an open channel is closed, the host is told, and the exit status is
// the conventional 128 + the signal's number.
TEST(TerminationSignal, ClosesAnOpenChannelSaysSoAndExitsWithTheSignalsStatus) {
  HostSocket host;
  ChildProcess child({"--socket", host.path()},
                     std::string(TRELMO_TEST_WORLDS) + "/instant-phone.json");
  ASSERT_TRUE(host.accept());
  ASSERT_EQ(host.lines().next(), kReady);
  host.write(R"({"t":"connect","addr":"a4-c1-38-0f-22-10"})"
             "\n");
  std::optional<std::string> line;
  while ((line = host.lines().next()) && line->find(R"("t":"connected")") == std::string::npos) {
  }
  ASSERT_TRUE(line) << "never connected";
  child.signal(SIGTERM);
  EXPECT_EQ(noteText(host.lines().next()), "получен сигнал SIGTERM — канал закрыт, завершаюсь");
  EXPECT_EQ(child.waitExit(), 128 + SIGTERM);
  EXPECT_EQ(host.lines().rest(), "");
}

TEST(TerminationSignal, WithoutAChannelEachSignalEndsTheProcessInBothModes) {
  struct Row {
    int signo;
    const char* name;
  };
  for (const Row row : {Row{SIGTERM, "SIGTERM"}, Row{SIGINT, "SIGINT"}, Row{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(row.name);
    const std::string note = std::string("получен сигнал ") + row.name + " — завершаюсь";
    {
      HostSocket host;
      ChildProcess child({"--socket", host.path()});
      ASSERT_TRUE(host.accept());
      ASSERT_EQ(host.lines().next(), kReady);
      ASSERT_TRUE(isStackNote(noteText(host.lines().next())));
      child.signal(row.signo);
      EXPECT_EQ(noteText(host.lines().next()), note);
      EXPECT_EQ(child.waitExit(), 128 + row.signo);
    }
    {
      ChildProcess child({});
      ASSERT_EQ(child.out().next(), kReady);
      ASSERT_TRUE(isStackNote(child.err().next().value_or("")));
      child.signal(row.signo);
      EXPECT_EQ(child.err().next(), note);
      EXPECT_EQ(child.waitExit(), 128 + row.signo);
      EXPECT_EQ(child.out().rest(), "");
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory cannot live under a limit
#else
constexpr bool kSanitized = false;
#endif

// The address space the process uses now, in bytes.
std::size_t addressSpaceOf(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A line within the length bound that the memory left cannot hold: it is dropped with a
// note, and the bridge goes on (it used to abort).
TEST(OutOfMemory, ALineTooBigForTheMemoryLeftIsDroppedAndTheBridgeGoesOn) {
#ifndef __linux__
  GTEST_SKIP() << "limits a running process with prlimit";
#endif
  if (kSanitized) GTEST_SKIP() << "sanitized build";
  HostSocket host;
  ChildProcess child({"--socket", host.path()});
  ASSERT_TRUE(host.accept());
  ASSERT_EQ(host.lines().next(), kReady);
  ASSERT_TRUE(isStackNote(noteText(host.lines().next())));
  // One command answered by the main loop: every thread has started by then (the threads'
  // stacks and the reader's first buffers count against the limit set below).
  host.write(R"({"t":"before"})"
             "\n");
  ASSERT_EQ(noteText(host.lines().next()), "незнакомая команда: before");
  // Room for 40 MiB more: a 60 MiB line does not fit.
  const rlimit limit{addressSpaceOf(child.pid()) + (std::size_t{40} << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr), 0);
  std::string line = R"({"t":")";
  line.append(std::size_t{60} << 20, 'x');
  line += "\"}\n";
  host.write(line + R"({"t":"after"})" + "\n");
  EXPECT_EQ(noteText(host.lines().next()), "строка команды пропущена: не хватило памяти");
  EXPECT_EQ(noteText(host.lines().next()), "незнакомая команда: after");
  host.shutdownWrite();
  EXPECT_EQ(child.waitExit(), 0);
}

// In stdio mode a line that is not UTF-8 is repaired, which may take three times its size:
// when the memory left cannot hold that, the line is dropped with a note and the bridge
// goes on (it used to exit with status 3).
TEST(OutOfMemory, AStdioLineWhoseRepairFindsNoMemoryIsDroppedAndTheBridgeGoesOn) {
#ifndef __linux__
  GTEST_SKIP() << "limits a running process with prlimit";
#endif
  if (kSanitized) GTEST_SKIP() << "sanitized build";
  ChildProcess child({});
  ASSERT_EQ(child.out().next(), kReady);
  ASSERT_TRUE(isStackNote(child.err().next().value_or("")));
  child.writeStdin(R"({"t":"before"})"
                   "\n");
  ASSERT_EQ(child.err().next(), "незнакомая команда: before");
  // Room for 80 MiB more: a 24 MiB line fits, its repair (72 MiB) does not.
  const rlimit limit{addressSpaceOf(child.pid()) + (std::size_t{80} << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_AS, &limit, nullptr), 0);
  std::string line(std::size_t{24} << 20, '\xff');
  line += "\n";
  child.writeStdin(line + R"({"t":"after"})" + "\n");
  EXPECT_EQ(child.err().next(), "строка команды пропущена: не хватило памяти");
  EXPECT_EQ(child.err().next(), "незнакомая команда: after");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

// A world "file" that never ends, or a directory, is refused with exit status 2 and a word
// on standard error (an endless source used to abort the process).
TEST(WorldFile, AnEndlessSourceOrADirectoryExitsWithTwo) {
  for (const std::string& path : {std::string("/dev/zero"), std::string(TRELMO_TEST_WORLDS)}) {
    SCOPED_TRACE(path);
    ChildProcess child({}, path);
    EXPECT_EQ(child.waitExit(60s), 2);  // 64 MiB read first: slow under the sanitizers
    EXPECT_EQ(child.out().rest(), "");
    const std::string err = child.err().rest();
    EXPECT_EQ(err.rfind("trelmo-bridge: world file " + path + ": ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace trelmo::testing
