// The idle check on made-up time.
#include "host_link/idle_watchdog.h"

#include <gtest/gtest.h>

namespace trelmo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr MonotonicTime kStart{1'700'000'000s};

class FakeClock final : public MonotonicClock {
 public:
  MonotonicTime t = kStart;
  MonotonicTime now() const override { return t; }
};

struct Harness {
  FakeClock clock;
  LastCommandTime lastCommandAt{kStart};
  ChannelOpenFlag channel;
  IdleWatchdog watchdog{clock, lastCommandAt, channel};

  std::optional<std::string> checkAfter(nanoseconds sinceLastCommand) {
    clock.t = lastCommandAt.get() + sinceLastCommand;
    return watchdog.check();
  }
};

TEST(IdleWatchdog, EndsOnlyStrictlyAfterTheLimitWithNoChannel) {
  struct Row {
    nanoseconds idle;
    std::optional<std::string> note;
  };
  const Row rows[] = {
      {0s, std::nullopt},
      {60s, std::nullopt},
      {900s, std::nullopt},
      {900s + 1ms, "простой 900 с — завершаюсь, чтобы не занимать эфир"},
      {959s + 999'999'999ns, "простой 959 с — завершаюсь, чтобы не занимать эфир"},
      {86400s, "простой 86400 с — завершаюсь, чтобы не занимать эфир"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idle.count());
    Harness h;
    EXPECT_EQ(h.checkAfter(row.idle), row.note);
  }
}

TEST(IdleWatchdog, AnOpenChannelKeepsTheProcessAliveUntilItCloses) {
  Harness h;
  h.channel.setChannelOpen(true);
  EXPECT_EQ(h.checkAfter(901s), std::nullopt);
  EXPECT_EQ(h.checkAfter(100'000s), std::nullopt);
  h.channel.setChannelOpen(false);
  EXPECT_EQ(h.checkAfter(100'060s), "простой 100060 с — завершаюсь, чтобы не занимать эфир");
}

TEST(IdleWatchdog, ANewLineRestartsTheIdleTime) {
  Harness h;
  h.clock.t = kStart + 890s;
  h.lastCommandAt.stamp(h.clock.t);
  h.clock.t = kStart + 1000s;  // 1000 s since start, 110 s since the line
  EXPECT_EQ(h.watchdog.check(), std::nullopt);
}

// A machine whose wall clock is set while the bridge runs (time synchronisation, sleep):
// time that really passes moves both clocks, a step moves the wall clock alone.
class SteppedMachine final : public MonotonicClock {
 public:
  void pass(nanoseconds d) {
    monotonic_ += d;
    wall_ += d;
  }
  void stepWallClock(nanoseconds d) { wall_ += d; }
  MonotonicTime now() const override { return monotonic_; }
  std::chrono::sys_time<nanoseconds> wall() const { return wall_; }

 private:
  MonotonicTime monotonic_ = kStart;
  std::chrono::sys_time<nanoseconds> wall_{1'700'000'000s};
};

// The idle time is the time that passed, whatever the wall clock is set to meanwhile.
TEST(IdleWatchdog, AWallClockSetForwardOrBackDoesNotMoveTheIdleTime) {
  SteppedMachine machine;
  LastCommandTime lastCommandAt{machine.now()};
  ChannelOpenFlag channel;
  IdleWatchdog watchdog{machine, lastCommandAt, channel};

  const auto wallAtStart = machine.wall();
  // A host that sends a line every 5 s; the wall clock jumps 2000 s ahead between two
  // lines, and the watchdog checks right then.
  for (int i = 0; i < 24; ++i) {
    machine.pass(5s);
    lastCommandAt.stamp(machine.now());
    if (i == 11) {
      machine.pass(4s);
      machine.stepWallClock(2000s);
      EXPECT_EQ(watchdog.check(), std::nullopt);
    }
  }
  EXPECT_EQ(watchdog.check(), std::nullopt);
  EXPECT_GT(machine.wall() - wallAtStart, 2000s);  // the step did happen

  // Set back by as much, then the host falls silent: the limit counts from its last line.
  machine.stepWallClock(-2000s);
  machine.pass(900s);
  EXPECT_EQ(watchdog.check(), std::nullopt);
  machine.pass(1s);
  EXPECT_EQ(watchdog.check(), "простой 901 с — завершаюсь, чтобы не занимать эфир");
}

}  // namespace
}  // namespace trelmo
