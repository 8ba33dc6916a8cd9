// The real binary: transports, framing, exit statuses and the short paths, with the
// simulated default world (TRELMO_SIM_WORLD removed from the environment).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace trelmo::testing {
namespace {

const std::string kReady =
    R"({"t":"ready","backend":"macos","protocol":2,"version":")" TRELMO_VERSION
    R"(","stack":"sim","features":["error-codes","request-ids","status","send-ack","drop-notice"]})";
const std::string kBuiltInWorldNote = "стек Bluetooth: симуляция, мир built-in";
const std::string kConnectFailed = "не удалось подключиться к сокету приложения: ";

std::string noteEvent(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"t", "note"}, {"text", text}});
}

// Parses a line as the host would and answers its note text ("" when it is no note).
std::string noteText(const std::optional<std::string>& line) {
  if (!line) return "<nothing>";
  const auto obj = boost::json::parse(*line).as_object();
  if (obj.at("t") != "note") return "";
  return std::string(obj.at("text").as_string());
}

// A bridge in socket mode, connected to a listening host socket, `ready` read.
struct SocketSession {
  HostSocket host;
  ChildProcess child;
  explicit SocketSession(std::size_t pathLength = 0)
      : host(pathLength), child({"--socket", host.path()}) {}
  void start() {
    ASSERT_TRUE(host.accept());
    ASSERT_EQ(host.lines().next(), kReady);
    ASSERT_EQ(noteText(host.lines().next()), kBuiltInWorldNote);
  }
};

TEST(SocketMode, ReadyComesFirstEvenWhenACommandArrivesAtOnce) {
  HostSocket host;
  ChildProcess child({"--socket", host.path()});
  ASSERT_TRUE(host.accept());
  host.write("{\"t\":\"Scan\"}\n");
  EXPECT_EQ(host.lines().next(), kReady);
  EXPECT_EQ(noteText(host.lines().next()), kBuiltInWorldNote) << "the stack's note comes next";
  EXPECT_EQ(noteText(host.lines().next()), "незнакомая команда: Scan");
  EXPECT_EQ(child.out().rest(0ms), "");
  EXPECT_EQ(child.err().rest(0ms), "");
}

TEST(SocketMode, FramingOfCommandLines) {
  SocketSession s;
  s.start();
  // Two commands in one write, in order.
  s.host.write("{\"t\":\"one\"}\n{\"t\":\"two\"}\n");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: one");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: two");
  // A command split over writes is handled once, when its line feed arrives.
  s.host.write("{\"t\":\"three\"}\n{\"t\":\"sp");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: three");
  s.host.write("lit\"}");
  s.host.write("\n");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: split");
  // Carriage return and line feed end a line like a line feed.
  s.host.write("{\"t\":\"crlf\"}\r\n");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: crlf");
  // A line that is not UTF-8 is dropped; so is one that is no command.
  s.host.write("{\"t\":\"bad\xff\"}\n[1]\n{\"t\":5}\n{\"t\":\"after\"}\n");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: after");
}

TEST(SocketMode, NoteTextsAreEscapedOnOneLine) {
  SocketSession s;
  s.start();
  s.host.write(R"({"t":"q\"b\\s\nl — ё"})"
               "\n");
  const auto line = s.host.lines().next();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, noteEvent("незнакомая команда: q\"b\\s\nl — ё"));
  EXPECT_NE(line->find("ё"), std::string::npos) << "Russian as raw UTF-8";
}

TEST(SocketMode, EndOfStreamExitsWithZeroIgnoringAnUnfinishedLine) {
  SocketSession s;
  s.start();
  s.host.write("{\"t\":\"x\"}\n");
  EXPECT_EQ(noteText(s.host.lines().next()), "незнакомая команда: x");
  s.host.write("{\"t\":\"tail\"}");
  s.host.shutdownWrite();
  EXPECT_EQ(s.child.waitExit(), 0);
  EXPECT_EQ(s.host.lines().rest(), "");
  EXPECT_EQ(s.child.out().rest(), "");
  EXPECT_EQ(s.child.err().rest(), "");
}

TEST(SocketMode, APathOf103BytesIsUsed) {
  SocketSession s(103);
  ASSERT_EQ(s.host.path().size(), 103u);
  s.start();
  s.host.shutdownWrite();
  EXPECT_EQ(s.child.waitExit(), 0);
}

TEST(SocketMode, FirstSocketArgumentWins) {
  HostSocket host;
  ChildProcess child({"--socket", host.path(), "--socket", "/tmp/trelmo-nowhere.sock"});
  ASSERT_TRUE(host.accept());
  EXPECT_EQ(host.lines().next(), kReady);
}

TEST(SocketMode, AFailedConnectExitsWithOneAndTheMessageOnStderr) {
  HostSocket longPath(104);  // Linux could bind it; the bridge must refuse it
  ASSERT_EQ(longPath.path().size(), 104u);
  const std::string paths[] = {longPath.path(), "/tmp/trelmo-no-listener-here.sock"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ChildProcess child({"--socket", path});
    EXPECT_EQ(child.waitExit(), 1);
    EXPECT_EQ(child.out().rest(), "");
    EXPECT_EQ(child.err().rest(), kConnectFailed + path + "\n");
  }
  EXPECT_FALSE(longPath.accept(0ms)) << "no connection attempt for a 104-byte path";
}

TEST(StdioMode, SocketAsLastArgumentMeansStdio) {
  ChildProcess child({"--socket"});
  EXPECT_EQ(child.out().next(), kReady);
  child.writeStdin("{\"t\":\"Scan\"}\r\n{\"t\":\"bad\xff\"}\n");
  EXPECT_EQ(child.err().next(), kBuiltInWorldNote);
  EXPECT_EQ(child.err().next(), "незнакомая команда: Scan");
  EXPECT_EQ(child.err().next(), "незнакомая команда: bad\xEF\xBF\xBD");
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
  EXPECT_EQ(child.out().rest(), "") << "notes never go to standard output in stdio mode";
}

TEST(StdioMode, ReadyComesFirstEvenWhenACommandArrivesAtOnce) {
  ChildProcess child({});
  child.writeStdin("{\"t\":\"pair\",\"addr\":\"a4-c1-38-0f-22-10\"}\n");
  EXPECT_EQ(child.out().next(), kReady);
  EXPECT_EQ(child.out().next(), R"({"t":"pair-result","addr":"a4-c1-38-0f-22-10","ok":true})");
}

TEST(StdioMode, ReadyIsFollowedByTheStackNoteOnStandardError) {
  ChildProcess child({});
  child.writeStdin("{\"t\":\"pair\",\"addr\":\"x\"}\n");
  EXPECT_EQ(child.out().next(), kReady);
  EXPECT_EQ(child.err().next(), kBuiltInWorldNote) << "before the first command's notes";
  EXPECT_EQ(child.err().next(),
            "сопряжение: на macOS происходит при открытии канала — подтверждение появится на "
            "телефоне");
}

TEST(StdioMode, EndOfInputExitsWithZero) {
  ChildProcess child({});
  EXPECT_EQ(child.out().next(), kReady);
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

// The end of input ends the process only after every line already read has been handled:
// a host that writes its last commands and closes at once loses none of them. Repeated,
// since an exit that races the main thread loses lines only now and then. The commands are
// unknown ones, answered with a note each: after the end `pair` and `scan` answer nothing.
#if defined(__SANITIZE_THREAD__)
constexpr int kEndOfInputRuns = 5;  // each start of a thread-sanitized process is slow
#else
constexpr int kEndOfInputRuns = 40;
#endif

void expectEveryLineHandledBeforeTheExit(bool socketMode, bool finalLineFeed) {
  constexpr int kLines = 8;
  const std::string unknown = "незнакомая команда: ";
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    const std::string name = "line-" + std::to_string(i);
    input += R"({"t":")" + name + "\"}\n";
    want.push_back(unknown + name);
  }
  input += R"({"t":"last"})";
  if (finalLineFeed) input += "\n";
  // On the socket an unfinished last line is discarded; on standard input it counts.
  if (finalLineFeed || !socketMode) want.push_back(unknown + "last");

  for (int run = 0; run < kEndOfInputRuns; ++run) {
    std::optional<HostSocket> host;
    std::vector<std::string> args;
    if (socketMode) {
      host.emplace();
      args = {"--socket", host->path()};
    }
    ChildProcess child(args);
    if (socketMode) {
      ASSERT_TRUE(host->accept());
      host->write(input);
      host->shutdownWrite();
    } else {
      child.writeStdin(input);
      child.closeStdin();
    }
    ASSERT_EQ(child.waitExit(), 0);
    std::vector<std::string> got;  // the answers to the unknown commands, in order
    if (socketMode) {
      ASSERT_EQ(host->lines().next(), kReady);
      while (auto line = host->lines().next()) {
        const std::string text = noteText(line);
        if (text.starts_with(unknown)) got.push_back(text);
      }
    } else {
      ASSERT_EQ(child.out().next(), kReady);
      while (auto line = child.err().next()) {
        if (line->starts_with(unknown)) got.push_back(*line);
      }
    }
    ASSERT_EQ(got, want) << "run " << run;
  }
}

TEST(EndOfInput, EveryLineReadIsHandledBeforeTheExitOnStdin) {
  expectEveryLineHandledBeforeTheExit(/*socketMode=*/false, /*finalLineFeed=*/true);
}
TEST(EndOfInput, EveryLineReadIsHandledBeforeTheExitOnStdinWithoutTheFinalLineFeed) {
  expectEveryLineHandledBeforeTheExit(/*socketMode=*/false, /*finalLineFeed=*/false);
}
TEST(EndOfInput, EveryLineReadIsHandledBeforeTheExitOnTheSocket) {
  expectEveryLineHandledBeforeTheExit(/*socketMode=*/true, /*finalLineFeed=*/true);
}
TEST(EndOfInput, EveryLineReadIsHandledBeforeTheExitOnTheSocketWithoutTheFinalLineFeed) {
  expectEveryLineHandledBeforeTheExit(/*socketMode=*/true, /*finalLineFeed=*/false);
}

// A host that writes its commands and closes its input at once, as a pipe does: every
// command with an id is answered exactly once before the exit, whether the end of input
// came before its turn or not, and `pair` (which starts no Bluetooth work) is answered with
// or without an id. Repeated, since where the end falls among the lines varies. With the
// adapter off, a command handled before the end is answered at once too, so that no work
// is left running at the exit.
TEST(EndOfInput, EveryIdIsAnsweredOnceAndPairAlwaysRuns) {
  std::string input;
  for (const char* line : {
           R"({"t":"pair","addr":"x"})",
           R"({"t":"scan","seconds":1,"id":1})",
           R"({"t":"stop-scan","id":2})",
           R"({"t":"pair","addr":"x","id":3})",
           R"({"t":"connect","addr":"a4-c1-38-0f-22-10","id":4})",
           R"({"t":"status","id":5})",
           R"({"t":"send","b64":"aGVsbG8=","id":6})",
           R"({"t":"connect","addr":"zz","id":7})",
           R"({"t":"disconnect","id":8})",
       })
    input += std::string(line) + "\n";
  constexpr int kRuns = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess child({}, std::string(TRELMO_WORLDS) + "/adapter-off.json");
    child.writeStdin(input);
    child.closeStdin();
    ASSERT_EQ(child.waitExit(), 0);
    ASSERT_EQ(child.out().next(), kReady);
    std::map<std::int64_t, std::vector<std::string>> answers;
    int pairResultsWithoutId = 0;
    while (auto line = child.out().next()) {
      const auto event = boost::json::parse(*line).as_object();
      const std::string type(event.at("t").as_string());
      const auto* id = event.if_contains("id");
      if (!id) {
        if (type == "pair-result") ++pairResultsWithoutId;
        continue;
      }
      // An error that comes just before the closed or scan-done of its id is not final.
      if (type == "error" && (id->as_int64() == 4 || id->as_int64() == 7 || id->as_int64() == 1))
        continue;
      answers[id->as_int64()].push_back(type);
    }
    EXPECT_EQ(pairResultsWithoutId, 1);
    for (std::int64_t id = 1; id <= 8; ++id) {
      SCOPED_TRACE("id " + std::to_string(id));
      EXPECT_EQ(answers[id].size(), 1u);
    }
    EXPECT_EQ(answers[3], std::vector<std::string>{"pair-result"});
    EXPECT_EQ(answers[5], std::vector<std::string>{"status"});
    EXPECT_EQ(answers[8], std::vector<std::string>{"done"});
  }
}

TEST(StdioMode, AnUnusableWorldFileExitsWithTwoBeforeReady) {
  char tmpl[] = "/tmp/trelmo-world-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"adapter\":", 11), 11);
  ::close(fd);
  const std::string path = tmpl;
  ChildProcess child({}, path);
  EXPECT_EQ(child.waitExit(), 2);
  EXPECT_EQ(child.out().rest(), "");
  const std::string err = child.err().rest();
  EXPECT_NE(err.find(path), std::string::npos) << err;
  ::unlink(path.c_str());
}

TEST(StdioMode, AnEmptyWorldVariableCountsAsUnset) {
  ChildProcess child({}, std::string());
  EXPECT_EQ(child.out().next(), kReady);
  EXPECT_EQ(child.err().next(), kBuiltInWorldNote);
  child.closeStdin();
  EXPECT_EQ(child.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
