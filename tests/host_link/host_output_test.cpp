// The process output: where events and notes go in each mode, whole lines under
// concurrency, and a host that has gone away.
#include "host_link/host_output.h"
#include "host_link/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace trelmo {
namespace {

using namespace std::chrono_literals;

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

// Whatever can be read now, without waiting.
std::string readNow(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.append(buf, n);
  return all;
}

TEST(HostOutput, GatheredEventsWaitForAFlushAndOtherThreadsWriteBehindThem) {
  FdPair sock = FdPair::socket();
  HostOutput output(sock.write);
  output.gatherOnThisThread();
  output.emit(Event("a"));
  output.emit(Event("b"));
  EXPECT_EQ(readNow(sock.read), "");
  std::thread([&] { output.emit(Event("from-another-thread")); }).join();
  EXPECT_EQ(readNow(sock.read), "{\"t\":\"a\"}\n{\"t\":\"b\"}\n{\"t\":\"from-another-thread\"}\n");
  output.emit(Event("c"));
  output.flush();
  EXPECT_EQ(readNow(sock.read), "{\"t\":\"c\"}\n");
  output.flush();  // nothing gathered: nothing written
  EXPECT_EQ(readNow(sock.read), "");

  // A burst is written once it reaches the bound, without a flush.
  const std::string payload(1000, 'A');
  std::string written;
  int events = 0;
  while (written.empty() && events < 200) {
    output.emit(Event("data").text("b64", payload));
    ++events;
    written = readNow(sock.read);
  }
  EXPECT_GE(written.size(), HostOutput::kGatheredBytes);
  EXPECT_EQ(written.size(), static_cast<std::size_t>(events) * (payload.size() + 22));
}

// An exit from any thread writes what is gathered, once.
TEST(HostOutput, TheExitFlushWritesWhatIsGathered) {
  FdPair sock = FdPair::socket();
  HostOutput output(sock.write);
  output.gatherOnThisThread();
  output.emit(Event("data").text("b64", "AAAA"));
  std::thread([&] { static_cast<ExitFlush&>(output).flushBeforeExit(); }).join();
  EXPECT_EQ(readNow(sock.read), "{\"t\":\"data\",\"b64\":\"AAAA\"}\n");
  output.flushBeforeExit();
  EXPECT_EQ(readNow(sock.read), "");
}

TEST(HostOutput, InStdioModeANoteGoesOutAfterTheEventsGatheredBeforeIt) {
  FdPair out = FdPair::socket();  // readable without waiting; written like a pipe
  FdPair err = FdPair::pipe();
  HostOutput output(std::nullopt, out.write, err.write);
  output.gatherOnThisThread();
  output.emit(Event("scan-done"));
  EXPECT_EQ(readNow(out.read), "");
  output.note("опрос эфира: закончен");
  EXPECT_EQ(readNow(out.read), "{\"t\":\"scan-done\"}\n");
  EXPECT_EQ(drain(err), "опрос эфира: закончен\n");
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

// A stall handler that counts instead of exiting.
struct StallCount {
  std::atomic<int> count{0};
  OutputStall stall(std::chrono::milliseconds limit) {
    return OutputStall{.eventLimit = limit, .stderrLimit = limit, .onStall = [this] { ++count; }};
  }
};

// A host that stops reading: once its buffer is full, the next write gives up after the
// stall limit, for a socket, a pipe, and a pipe left non-blocking.
TEST(HostOutput, AHostThatStopsReadingIsNoticedWithinTheStallLimit) {
  const std::string payload(16 * 1024, 'A');
  for (const char* kind : {"socket", "pipe", "non-blocking pipe"}) {
    SCOPED_TRACE(kind);
    FdPair host = std::string(kind) == "socket" ? FdPair::socket() : FdPair::pipe();
    if (std::string(kind) == "non-blocking pipe") {
      ASSERT_EQ(::fcntl(host.write, F_SETFL, ::fcntl(host.write, F_GETFL) | O_NONBLOCK), 0);
    }
    StallCount stalls;
    const bool socket = std::string(kind) == "socket";
    HostOutput output(socket ? std::optional<int>(host.write) : std::nullopt,
                      socket ? 1 : host.write, 2, stalls.stall(50ms));
    int emitted = 0;
    while (stalls.count == 0 && emitted < 1000) {
      output.emit(Event("data").text("b64", payload));
      ++emitted;
    }
    EXPECT_EQ(stalls.count, 1) << "after " << emitted << " events";
    // Everything before the stalled event arrived whole.
    std::string got = drain(host);
    EXPECT_GE(std::count(got.begin(), got.end(), '\n'), emitted - 1);
  }
}

// The writer holding outLock for a host that does not read cannot hold a second writer
// (the idle watchdog's note) past the stall limit.
TEST(HostOutput, ASecondWriterWaitsNoLongerThanTheStallLimit) {
  FdPair host = FdPair::socket();
  StallCount stalls;
  HostOutput output(host.write, 1, 2, stalls.stall(100ms));
  const std::string huge(std::size_t{8} << 20, 'A');  // far more than the socket holds
  std::thread first([&] { output.emit(Event("data").text("b64", huge)); });
  // The second starts once the first is writing, and so holds outLock.
  for (int queued = 0; queued == 0;) {
    ASSERT_EQ(::ioctl(host.read, FIONREAD, &queued), 0);
    std::this_thread::yield();
  }
  std::thread second([&] { output.note("простой 901 с — завершаюсь, чтобы не занимать эфир"); });
  first.join();
  second.join();
  EXPECT_EQ(stalls.count, 2);
}

// A host that reads slowly but steadily is never taken for gone.
TEST(HostOutput, ASlowReaderIsNoStall) {
  FdPair host = FdPair::socket();
  StallCount stalls;
  std::size_t received = 0;
  std::thread reader([&] {
    char buf[16384];
    for (ssize_t n; (n = ::read(host.read, buf, sizeof buf)) > 0;) {
      received += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(5ms);
    }
  });
  {
    HostOutput output(host.write, 1, 2, stalls.stall(2s));
    const std::string payload(std::size_t{1} << 20, 'A');
    output.emit(Event("data").text("b64", payload));
  }
  ::shutdown(host.write, SHUT_WR);
  reader.join();
  EXPECT_EQ(stalls.count, 0);
  EXPECT_GT(received, std::size_t{1} << 20);
}

// Standard error that nobody reads costs notes, never the process, and only the first
// dropped note waits.
TEST(HostOutput, UnreadStandardErrorDropsNotesWithoutStalling) {
  FdPair out = FdPair::pipe();
  FdPair err = FdPair::pipe();
  StallCount stalls;
  HostOutput output(std::nullopt, out.write, err.write, stalls.stall(200ms));
  const std::string text(1000, 'n');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 500; ++i) output.note(text);  // about 500 KB into a 64 KiB pipe
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(stalls.count, 0);
  output.emit(Event("scan-done"));
  EXPECT_EQ(drain(out), "{\"t\":\"scan-done\"}\n");
}

}  // namespace
}  // namespace trelmo
