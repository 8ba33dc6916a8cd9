// Command-line scan, the host socket connection, and the two line framings.
#include "host_link/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/failing_allocation.h"

namespace trelmo {
namespace {

TEST(SocketPathFromArgs, FirstSocketFlagWinsAndALastFlagMeansStdio) {
  struct Row {
    std::vector<const char*> args;
    std::optional<std::string> path;
  };
  const Row rows[] = {
      {{"bridge"}, std::nullopt},
      {{"bridge", "--socket", "/tmp/a"}, "/tmp/a"},
      {{"bridge", "--socket"}, std::nullopt},
      {{"bridge", "--socket", "a", "--socket", "b"}, "a"},
      {{"bridge", "-v", "--socket", "--socket"}, "--socket"},
      {{"bridge", "--Socket", "a"}, std::nullopt},
      {{"bridge", "--socket=a"}, std::nullopt},
      {{"bridge", "x", "--socket", ""}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.size());
    EXPECT_EQ(socketPathFromArgs(static_cast<int>(row.args.size()), row.args.data()), row.path);
  }
}

// A temporary directory with a listening socket at a path of exactly `length` bytes.
class Listener {
 public:
  explicit Listener(std::size_t length) {
    char tmpl[] = "/tmp/trelmo-hl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/";
    path_ += std::string(length - path_.size(), 's');
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    ::close(fd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // Whether a connection is waiting to be accepted.
  bool hasPendingConnection() {
    timeval none{};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    return ::select(fd_ + 1, &set, nullptr, nullptr, &none) == 1;
  }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(ConnectToApp, APathOf103BytesConnects) {
  Listener listener(103);
  const auto fd = connectToApp(listener.path());
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(listener.hasPendingConnection());
  ::close(*fd);
}

TEST(ConnectToApp, APathOf104BytesIsRefusedWithoutConnecting) {
  // Linux could reach this path; the refusal is ours, and no connection is made.
  Listener listener(104);
  EXPECT_EQ(connectToApp(listener.path()), std::nullopt);
  EXPECT_FALSE(listener.hasPendingConnection());
}

TEST(ConnectToApp, NoListenerMeansNoConnection) {
  EXPECT_EQ(connectToApp("/tmp/trelmo-no-such-dir/host.sock"), std::nullopt);
  EXPECT_EQ(connectToApp(""), std::nullopt);
}

struct Collected {
  std::vector<std::string> lines;
  LineHandler handler() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(SocketLineSplitter, OnlyLineFeedEndsALineAndIllFormedLinesAreDropped) {
  Collected got;
  SocketLineSplitter splitter(got.handler());
  splitter.feed("{\"t\":\"a\"}\n{\"t\":\"b\"}\n{\"t\"");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"t\":\"a\"}", "{\"t\":\"b\"}"}));
  splitter.feed(":\"c");
  splitter.feed("\"}\r\n\n");
  splitter.feed("bad \xff\n");
  splitter.feed("\xD0");  // a Cyrillic letter split across reads stays whole
  splitter.feed("\xBF\ntail without end");
  EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"t\":\"a\"}", "{\"t\":\"b\"}",
                                                 "{\"t\":\"c\"}\r", "", "п"}));
  EXPECT_EQ(splitter.pendingBytes(), std::strlen("tail without end"));
}

TEST(StdinLineSplitter, LineFeedOrCrLfEndsALineAndBadBytesAreReplaced) {
  Collected got;
  StdinLineSplitter splitter(got.handler());
  splitter.feed("one\r\ntwo\nthr");
  splitter.feed("ee\r");
  splitter.feed("\n\nbad \xff\xfe\n\r\r\n");
  splitter.feed("last");
  const std::string R(utf8::kReplacement);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"one", "two", "three", "", "bad " + R + R, "\r"}));
  splitter.finish();
  EXPECT_EQ(got.lines.back(), "last");
  const std::size_t count = got.lines.size();
  splitter.finish();
  EXPECT_EQ(got.lines.size(), count) << "nothing left after the last line";
}

// Every way of cutting `input` into reads gives the same lines and drops; the bound is 8.
TEST(LineBuffer, ALineOverTheBoundIsDroppedWholeWhereverTheReadsEnd) {
  const std::string input = "12345678\n123456789\nok\n123456789abc\n\nlast";
  const std::vector<std::string> lines = {"12345678", "ok", ""};
  for (std::size_t cut = 1; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> got;
    int drops = 0;
    LineBuffer buffer(8, [&](LineDrop why) {
      EXPECT_EQ(why, LineDrop::TooLong);
      got.push_back("<dropped>");
      ++drops;
    });
    for (std::size_t at = 0; at < input.size(); at += cut) {
      buffer.split(std::string_view(input).substr(at, cut),
                   [&](std::string_view line, DecodedPayload*) { got.emplace_back(line); });
    }
    EXPECT_EQ(got, (std::vector<std::string>{"12345678", "<dropped>", "ok", "<dropped>", ""}));
    EXPECT_EQ(drops, 2);
    std::string rest;
    buffer.finish([&](std::string_view line, DecodedPayload*) { rest = line; });
    EXPECT_EQ(rest, "last");
  }
}

// The bound counts a line's content: the carriage return of a CRLF is part of the
// terminator in both readers, wherever the reads end. Only the stdio reader removes it.
TEST(LineBuffer, ACrLfLineAtTheBoundIsTakenInBothReaders) {
  const std::string input = "12345678\r\n123456789\r\n1234567\r\r\nab\r";
  for (std::size_t cut = 1; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    Collected socketLines;
    Collected stdinLines;
    int socketDrops = 0;
    int stdinDrops = 0;
    SocketLineSplitter socket(socketLines.handler(), 8, [&](LineDrop) { ++socketDrops; });
    StdinLineSplitter stdio(stdinLines.handler(), 8, [&](LineDrop) { ++stdinDrops; });
    for (std::size_t at = 0; at < input.size(); at += cut) {
      socket.feed(std::string_view(input).substr(at, cut));
      stdio.feed(std::string_view(input).substr(at, cut));
    }
    stdio.finish();
    EXPECT_EQ(socketLines.lines, (std::vector<std::string>{"12345678\r", "1234567\r\r"}));
    EXPECT_EQ(stdinLines.lines, (std::vector<std::string>{"12345678", "1234567\r", "ab\r"}));
    EXPECT_EQ(socketDrops, 1);
    EXPECT_EQ(stdinDrops, 1);
  }
  // Unterminated at the end of input, a carriage return is content: over the bound.
  Collected last;
  int drops = 0;
  StdinLineSplitter stdio(last.handler(), 8, [&](LineDrop) { ++drops; });
  stdio.feed("12345678\r");
  stdio.finish();
  EXPECT_TRUE(last.lines.empty());
  EXPECT_EQ(drops, 1);
}

TEST(LineBuffer, AnOverlongUnfinishedLineIsNotTheLastLine) {
  Collected got;
  int drops = 0;
  StdinLineSplitter splitter(got.handler(), 4, [&](LineDrop) { ++drops; });
  splitter.feed("abcd\nabcde");
  splitter.finish();
  EXPECT_EQ(got.lines, (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(drops, 1);
}

// A line whose repair (up to three times its size) finds no memory is dropped with a report,
// and the reader goes on; with memory the same line is repaired, and the repair's memory is
// given back after it.
TEST(StdinLineSplitter, ALineWhoseRepairFindsNoMemoryIsDroppedWithAReport) {
  Collected got;
  std::vector<LineDrop> drops;
  StdinLineSplitter splitter(got.handler(), kMaxLineBytes,
                             [&](LineDrop why) { drops.push_back(why); });
  const std::string bad = std::string(std::size_t{2} << 20, '\xff') + "\n";
  const std::string after = "{\"t\":\"after\"}\n";
  {
    testing::FailingAllocations noRoom(std::size_t{4} << 20);
    splitter.feed(bad);
    splitter.feed(after);
  }
  EXPECT_EQ(drops, std::vector<LineDrop>{LineDrop::OutOfMemory});
  EXPECT_EQ(got.lines, std::vector<std::string>{"{\"t\":\"after\"}"});
  splitter.feed(bad);
  EXPECT_EQ(got.lines.back().size(), (bad.size() - 1) * utf8::kReplacement.size());
  EXPECT_LE(splitter.repairCapacity(), std::size_t{1} << 20);
  EXPECT_EQ(drops.size(), 1u);
}

// The readers take their reads without allocating: a reader that memory has run out for
// still reads, splits and hands on lines that fit in one read.
TEST(Readers, ReadWithoutAllocating) {
  const std::string input = "{\"t\":\"a\"}\n{\"t\":\"b\"}\n";
  for (const bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "stdio");
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    Collected got;
    got.lines.reserve(4);
    SocketLineSplitter socketSplitter(got.handler());
    StdinLineSplitter stdinSplitter(got.handler());
    std::string_view why;
    {
      testing::FailingAllocations noRoom(64);
      why =
          socket ? runSocketReader(fds[0], socketSplitter) : runStdinReader(fds[0], stdinSplitter);
    }
    ::close(fds[0]);
    EXPECT_EQ(why, socket ? "host closed the socket" : "end of standard input");
    EXPECT_EQ(got.lines, (std::vector<std::string>{"{\"t\":\"a\"}", "{\"t\":\"b\"}"}));
  }
}

TEST(LineBuffer, TheMemoryOfALongLineIsGivenBackOnceItIsHandedOn) {
  const std::size_t bound = std::size_t{8} << 20;
  LineBuffer buffer(bound, {});
  const std::string piece(std::size_t{1} << 20, 'x');
  std::size_t delivered = 0;
  const auto deliver = [&](std::string_view line, DecodedPayload*) { delivered = line.size(); };
  for (int i = 0; i < 6; ++i) buffer.split(piece, deliver);
  EXPECT_GE(buffer.capacity(), std::size_t{6} << 20);
  buffer.split("\n", deliver);
  EXPECT_EQ(delivered, std::size_t{6} << 20);
  EXPECT_LE(buffer.capacity(), std::size_t{1} << 20);
  // The same once a long line is dropped.
  for (int i = 0; i < 9; ++i) buffer.split(piece, deliver);
  EXPECT_LE(buffer.capacity(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace trelmo
