// Ending the process: every exit says why, one exit wins when two come at once, and no exit
// waits on a lock its own thread holds. Each case runs in a child process of its own.
#include "host_link/process_exit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/event.h"
#include "host_link/host_output.h"
#include "host_link/signals.h"

namespace trelmo {
namespace {

using namespace std::chrono_literals;

// Writes "exit <status> <cause>" to standard error; a second exit recorded is a fault.
class PrintingObserver final : public ExitObserver {
 public:
  void exiting(int status, std::string_view cause) noexcept override {
    if (calls_.fetch_add(1) > 0) {
      constexpr char kTwice[] = "a second exit was recorded\n";
      (void)!::write(STDERR_FILENO, kTwice, sizeof kTwice - 1);
      ::_exit(99);
    }
    entered_ = true;
    // Time for an exit on another thread to come meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(slowMs_));
    const std::string line = "exit " + std::to_string(status) + " " + std::string(cause) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  bool entered() const { return entered_; }
  void slowDown(int ms) { slowMs_ = ms; }

 private:
  std::atomic<int> calls_{0};
  std::atomic<bool> entered_{false};
  std::atomic<int> slowMs_{0};
};

PrintingObserver& observer() {
  static PrintingObserver o;
  observeExit(&o);
  return o;
}

class ProcessExit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessExit, WhenTwoThreadsExitAtOnceTheFirstWinsAndTheOtherWaits) {
  const auto race = [] {
    ::alarm(10);
    PrintingObserver& o = observer();
    o.slowDown(200);
    std::thread([&o] {
      while (!o.entered()) std::this_thread::yield();
      exitProcess(4, "end of standard input");
    }).detach();
    exitProcess(5, "idle limit");
  };
  EXPECT_EXIT(race(), ::testing::ExitedWithCode(5), "^exit 5 idle limit\n$");
}

// The watcher ends the process itself when the main thread does not within the grace.
TEST_F(ProcessExit, ASignalsForcedExitSaysSo) {
  const auto signalled = [] {
    ::alarm(10);
    observer();
    blockTerminationSignals();
    std::thread([] { runSignalWatcher([](int) {}, 50ms); }).detach();
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  };
  EXPECT_EXIT(signalled(), ::testing::ExitedWithCode(128 + SIGTERM),
              "^exit 143 termination signal, forced after the grace\n$");
}

// A host that leaves the output unread: the main thread's write stalls while it holds the
// output's locks, and its exit must neither wait on them nor go unexplained.
TEST_F(ProcessExit, AStalledHostEndsTheProcessWithItsCause) {
  const auto stall = [] {
    ::alarm(10);
    observer();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(98);
    // Nobody reads fds[0].
    static HostOutput output(std::nullopt, fds[1], STDERR_FILENO,
                             OutputStall{.eventLimit = 50ms, .stderrLimit = 50ms, .onStall = {}});
    output.gatherOnThisThread();
    flushBeforeExit(&output);
    for (;;) output.emit(Event("note").text("text", std::string(1000, 'x')));
  };
  EXPECT_EXIT(stall(), ::testing::ExitedWithCode(0), "^exit 0 host stopped reading\n$");
}

}  // namespace
}  // namespace trelmo
