// The idle check on made-up wall-clock time.
#include "host_link/idle_watchdog.h"

#include <gtest/gtest.h>

namespace trelmo {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr WallTime kStart{1'700'000'000s};

class FakeClock final : public WallClock {
 public:
  WallTime t = kStart;
  WallTime now() const override { return t; }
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

}  // namespace
}  // namespace trelmo
