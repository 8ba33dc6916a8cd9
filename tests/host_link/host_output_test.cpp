// The process output: where events and notes go in each mode, whole lines under
// concurrency, and a host that has gone away.
#include "host_link/host_output.h"
#include "host_link/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace trelmo {
namespace {

// Both ends of a pipe or socket pair, closed at the end of the test.
struct FdPair {
  int read = -1;
  int write = -1;
  ~FdPair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  static FdPair pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {fds[0], fds[1]};
  }
  static FdPair socket() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_TRUE(prepareSocket(fds[0]) && prepareSocket(fds[1]));
    return {fds[0], fds[1]};
  }
  void closeWrite() {
    ::close(write);
    write = -1;
  }
};

// Everything left to read after the write end was closed.
std::string drain(FdPair& p) {
  p.closeWrite();
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(p.read, buf, sizeof buf)) > 0;) all.append(buf, n);
  return all;
}

TEST(HostOutput, SocketModeWritesEventsAndNotesToTheSocket) {
  FdPair sock = FdPair::socket();
  FdPair out = FdPair::pipe();
  FdPair err = FdPair::pipe();
  {
    HostOutput output(sock.write, out.write, err.write);
    output.emit(Event("ready").text("backend", "macos"));
    output.note("опрос эфира: начат");
  }
  EXPECT_EQ(drain(sock),
            "{\"t\":\"ready\",\"backend\":\"macos\"}\n"
            "{\"t\":\"note\",\"text\":\"опрос эфира: начат\"}\n");
  EXPECT_EQ(drain(out), "");
  EXPECT_EQ(drain(err), "");
}

TEST(HostOutput, StdioModeWritesEventsToStdoutAndNotesAsPlainLinesToStderr) {
  FdPair out = FdPair::pipe();
  FdPair err = FdPair::pipe();
  {
    HostOutput output(std::nullopt, out.write, err.write);
    output.emit(Event("scan-done"));
    output.note("незнакомая команда: Scan \"q\"");
  }
  EXPECT_EQ(drain(out), "{\"t\":\"scan-done\"}\n");
  EXPECT_EQ(drain(err), "незнакомая команда: Scan \"q\"\n");
}

TEST(HostOutput, ConcurrentEmitsArriveAsWholeLines) {
  FdPair sock = FdPair::socket();
  // Lines far larger than the socket buffer, so every write is partial and a
  // collector has to drain while the writers wait.
  const std::string a(300000, 'A');
  const std::string b(300000, 'B');
  constexpr int kPerThread = 5;
  std::string received;
  std::thread collector([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(sock.read, buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  {
    HostOutput output(sock.write);
    auto writer = [&](const std::string& payload) {
      for (int i = 0; i < kPerThread; ++i) output.emit(Event("data").text("b64", payload));
    };
    std::thread t1(writer, a);
    std::thread t2(writer, b);
    t1.join();
    t2.join();
  }
  ::shutdown(sock.write, SHUT_WR);
  collector.join();

  int linesA = 0, linesB = 0;
  std::size_t start = 0;
  for (std::size_t lf; (lf = received.find('\n', start)) != std::string::npos; start = lf + 1) {
    const auto obj = boost::json::parse(received.substr(start, lf - start)).as_object();
    const auto& payload = obj.at("b64").as_string();
    if (payload == a)
      ++linesA;
    else if (payload == b)
      ++linesB;
    else
      ADD_FAILURE() << "interleaved line of " << payload.size() << " bytes";
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(linesA, kPerThread);
  EXPECT_EQ(linesB, kPerThread);
}

TEST(HostOutput, WritingToAHostThatHasGoneIsQuietAndKeepsGoing) {
  FdPair sock = FdPair::socket();
  ::close(sock.read);
  sock.read = -1;
  HostOutput output(sock.write);
  // Without the socket settings the first of these would end the test binary with SIGPIPE.
  output.emit(Event("data").text("b64", "QUJD"));
  output.note("still here");
  EXPECT_EQ(writeWithin(sock.write, "x\n", OutputKind::Socket, std::chrono::seconds(1)),
            WriteOutcome::Failed);
}

}  // namespace
}  // namespace trelmo
