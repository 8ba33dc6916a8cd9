// The trace of the real binary: switched on by --trace or TRELMO_TRACE, owner-only, payloads
// only with --trace-data, the start and the exit with its cause; a trace that cannot be
// written never stops the bridge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"

namespace trelmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kPhone = "a4-c1-38-0f-22-10";

// Gives every test a temporary directory of its own and clears TRELMO_TRACE before and after it,
// so a value set in the developer's shell or by another test cannot switch the trace on.
class TraceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a string literal: mkdtemp replaces the X's in place, and the result is
    // the path kept in `dir`.
    char pattern[] = "/tmp/trelmo-ptrace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::unsetenv("TRELMO_TRACE");
  }
  void TearDown() override {
    ::unsetenv("TRELMO_TRACE");
    fs::remove_all(dir);
  }

  // A file that cannot be opened yields an empty list, so callers check the size before they
  // index. A line that is not a JSON object throws and fails the test.
  std::vector<json::object> records(const std::string& file) {
    std::ifstream in(file);
    std::vector<json::object> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
    return out;
  }

  // Answers the first match, or null. The pointer leads into `records`, which must outlive it;
  // `contains` comes first because `at` throws on a missing key.
  static const json::object* find(const std::vector<json::object>& records, const char* k,
                                  const char* key, const char* value) {
    for (const auto& r : records)
      if (r.at("k") == k && r.contains(key) && r.at(key) == value) return &r;
    return nullptr;
  }

  // Waits for an event line of type `t` on the child's standard output.
  static bool until(ChildProcess& child, const std::string& t) {
    // Lines read on the way are consumed, the matching one included, so a later call sees only
    // what came after it.
    while (auto line = child.out().next())
      if (json::parse(*line).at("t") == t.c_str()) return true;
    return false;
  }

  std::string dir;
};

TEST_F(TraceProcess, TraceWithPayloadsFromStartToTheExit) {
  const std::string file = dir + "/t.jsonl";
  ChildProcess child({"--trace", file, "--trace-data"});
  child.writeStdin(R"({"t":"connect","addr":")" + kPhone + "\"}\n");
  ASSERT_TRUE(until(child, "connected"));
  child.writeStdin(R"({"t":"send","b64":"aGVsbG8="})"
                   "\n");
  ASSERT_TRUE(until(child, "data"));
  // The end of input is what ends the run; waiting for the exit before reading means the last
  // record is already in the file.
  child.closeStdin();
  ASSERT_EQ(child.waitExit(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto r = records(file);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(r.front().at("k"), "trace");
  EXPECT_EQ(r.front().at("v"), 1);
  EXPECT_EQ(r.front().at("data"), true);
  EXPECT_EQ(r[1].at("k"), "start");
  EXPECT_EQ(r[1].at("mode"), "stdio");
  EXPECT_EQ(r[1].at("backend"), "sim");
  EXPECT_EQ(r.back().at("k"), "exit");
  EXPECT_EQ(r.back().at("status"), 0);
  EXPECT_EQ(r.back().at("cause"), "end of standard input");

  const auto* send = find(r, "cmd", "t", "send");
  ASSERT_TRUE(send);
  // "aGVsbG8=" is "hello", hence 5 bytes here and in the write below.
  EXPECT_EQ(send->at("bytes"), 5);
  EXPECT_EQ(send->at("b64"), "aGVsbG8=");
  const auto* write = find(r, "call", "op", "writeSync");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->at("len"), 5);
  EXPECT_EQ(write->at("b64"), "aGVsbG8=");
  EXPECT_EQ(write->at("ep"), 1);
  // The simulated phone echoes what it is sent, so the same payload returns as a callback.
  const auto* arrived = find(r, "callback", "op", "rfcommChannelData");
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->at("b64"), "aGVsbG8=");
}

TEST_F(TraceProcess, TheEnvironmentSwitchesItOnAndPayloadsStayOutUnlessAskedFor) {
  const std::string file = dir + "/env.jsonl";
  ::setenv("TRELMO_TRACE", file.c_str(), 1);
  {
    HostSocket host;
    // No --trace argument: the environment variable alone names the file.
    ChildProcess child({"--socket", host.path()});
    ASSERT_TRUE(host.accept());
    host.write(R"({"t":"connect","addr":")" + kPhone + "\"}\n");
    while (auto line = host.lines().next())
      if (json::parse(*line).at("t") == "connected") break;
    host.write(R"({"t":"send","b64":"aGVsbG8="})"
               "\n");
    while (auto line = host.lines().next())
      if (json::parse(*line).at("t") == "data") break;
    host.shutdownWrite();
    ASSERT_EQ(child.waitExit(), 0);
  }
  const auto r = records(file);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.front().at("data"), false);
  EXPECT_EQ(r[1].at("mode"), "socket");
  EXPECT_EQ(r.back().at("cause"), "host closed the socket");
  // Events are nested under "e", so a payload could show at either level and both are checked.
  for (const auto& record : r) {
    EXPECT_FALSE(record.contains("b64")) << json::serialize(record);
    if (const auto* e = record.if_contains("e")) {
      EXPECT_FALSE(e->as_object().contains("b64"));
    }
  }
  // Without its payload, a data event still tells its size: 5 for the echoed "hello".
  bool counted = false;
  for (const auto& record : r)
    if (record.at("k") == "event" && record.at("e").at("t") == "data")
      counted = record.at("e").at("bytes") == 5;
  EXPECT_TRUE(counted);
}

TEST_F(TraceProcess, ATraceThatCannotBeWrittenIsReportedAndTheBridgeRunsOn) {
  ChildProcess child({"--trace", dir + "/no/such/dir/t.jsonl"});
  const auto ready = child.out().next();
  ASSERT_TRUE(ready);
  // rfind from position 0 compared with 0 tests for a prefix, leaving the version and features
  // open.
  EXPECT_EQ(ready->rfind(R"({"t":"ready","backend":"macos",)", 0), 0u) << *ready;
  // The trace failure has to be the first line on standard error, ahead of the stack note read
  // further down.
  const auto error = child.err().next();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("trace file " + dir + "/no/such/dir/t.jsonl: cannot create"),
            std::string::npos)
      << *error;
  child.writeStdin(R"({"t":"nope"})"
                   "\n");
  // The bridge goes on as usual: its note on the stack, then the answer to the command.
  EXPECT_EQ(child.err().next(), "стек Bluetooth: симуляция, мир built-in");
  // In stdio mode notes arrive as plain text on standard error, not as "note" events as over the
  // socket.
  EXPECT_EQ(child.err().next(), "незнакомая команда: nope");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
