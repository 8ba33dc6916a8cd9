// The trace writer: records are valid JSON whatever their texts hold, a held-back record
// comes out only before what follows it, and the file is owner-only, bounded, and rolled
// over to one older file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>

#include "trace/record.h"
#include "trace/tracer.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

namespace fs = std::filesystem;
using trace::Record;

std::chrono::nanoseconds at(double ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
}

TEST(TraceRecord, TextsOfAnyBytesMakeValidJsonThatReadsBackAsTheRepairedText) {
  std::mt19937 random(7);
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(1.5); }, false);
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
    std::string text(random() % 40, '\0');
    for (char& c : text) c = static_cast<char>(random());
    tracer.write(Record("note").text("text", text).integer("n", i));
    boost::system::error_code ec;
    auto v = boost::json::parse(memory.lines.back(), ec);
    ASSERT_FALSE(ec) << memory.lines.back();
    EXPECT_EQ(v.as_object().at("n"), i);
  }
}

TEST(TraceRecord, KindTimeAndEpochComeFirst) {
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(12.3456789); }, false);
  tracer.write(Record("call").inAttempt().text("op", "x"));
  tracer.setEpoch(3);
  tracer.write(
      Record("call").inAttempt().text("op", "y").beginObject("e").integer("a", 1).endObject());
  tracer.write(Record("cmd").text("t", "scan"));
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
  EXPECT_EQ(parsed.at("b64").as_string().size(), (trace::kMaxDataBytesPerRecord + 2) / 3 * 4);
  EXPECT_EQ(parsed.at("truncated"), true);
}

TEST(TraceRecord, AHeldRecordComesOutBeforeTheNextOrIsDiscarded) {
  MemoryTrace memory;
  trace::Tracer tracer(
      memory, [] { return at(0); }, false);
  tracer.holdBack(Record("a"));
  EXPECT_TRUE(memory.lines.empty());
  tracer.write(Record("b"));
  tracer.holdBack(Record("c"));
  tracer.discardHeld();
  tracer.write(Record("d"));
  tracer.holdBack(Record("e"));
  tracer.releaseHeld();
  tracer.releaseHeld();
  std::vector<std::string> kinds;
  for (const auto& l : memory.lines) kinds.emplace_back(boost::json::parse(l).at("k").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"a", "b", "d", "e"}));
}

class TraceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelmo-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/t.jsonl";
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::vector<std::string> linesOf(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static trace::RollingFile::Header header() {
    return [](int part) { return "{\"k\":\"trace\",\"part\":" + std::to_string(part) + "}"; };
  }

  std::string dir;
  std::string path;
};

TEST_F(TraceFile, IsOwnerOnlyAndAnEarlierRunBecomesTheOlderFile) {
  { std::ofstream(path) << "earlier run\n"; }
  ::chmod(path.c_str(), 0644);
  std::string error;
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  file->writeLine("{\"k\":\"x\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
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
  for (int i = 0; i < 95; ++i) {
    file->writeLine(line);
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
  EXPECT_EQ(linesOf(path + ".1").front(),
            "{\"k\":\"trace\",\"part\":" + std::to_string(file->part() - 1) + "}");
}

TEST_F(TraceFile, ALinkLeftAtThePathIsMovedAsideNeverWrittenThrough) {
  const std::string target = dir + "/target";
  { std::ofstream(target) << "keep\n"; }
  fs::create_symlink(target, path);
  std::string error;
  auto file = trace::RollingFile::open(path, 1 << 20, header(), error);
  ASSERT_TRUE(file) << error;
  file->writeLine("{}");
  EXPECT_EQ(linesOf(target), std::vector<std::string>{"keep"});
  EXPECT_FALSE(fs::is_symlink(path));
}

TEST_F(TraceFile, AnUnwritablePlaceIsReported) {
  std::string error;
  EXPECT_FALSE(trace::RollingFile::open(dir + "/missing/t.jsonl", 1 << 20, header(), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
}  // namespace trelmo::testing
