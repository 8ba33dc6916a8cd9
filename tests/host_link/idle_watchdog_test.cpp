// The idle check on made-up wall-clock time.
#include "host_link/idle_watchdog.h"

#include <gtest/gtest.h>

namespace trelmo {
namespace {

constexpr WallTime kSecond = 1'000'000'000;
constexpr WallTime kStart = 1'700'000'000 * kSecond;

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

  std::optional<std::string> checkAfter(WallTime sinceLastCommand) {
    clock.t = lastCommandAt.get() + sinceLastCommand;
    return watchdog.check();
  }
};

TEST(IdleWatchdog, EndsOnlyStrictlyAfterTheLimitWithNoChannel) {
  struct Row {
    WallTime idle;
    std::optional<std::string> note;
  };
  const Row rows[] = {
      {0, std::nullopt},
      {60 * kSecond, std::nullopt},
      {900 * kSecond, std::nullopt},
      {900 * kSecond + 1'000'000, "простой 900 с — завершаюсь, чтобы не занимать эфир"},
      {959 * kSecond + 999'999'999, "простой 959 с — завершаюсь, чтобы не занимать эфир"},
      {86400 * kSecond, "простой 86400 с — завершаюсь, чтобы не занимать эфир"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.idle);
    Harness h;
    EXPECT_EQ(h.checkAfter(row.idle), row.note);
  }
}

TEST(IdleWatchdog, AnOpenChannelKeepsTheProcessAliveUntilItCloses) {
  Harness h;
  h.channel.setChannelOpen(true);
  EXPECT_EQ(h.checkAfter(901 * kSecond), std::nullopt);
  EXPECT_EQ(h.checkAfter(100'000 * kSecond), std::nullopt);
  h.channel.setChannelOpen(false);
  EXPECT_EQ(h.checkAfter(100'060 * kSecond),
            "простой 100060 с — завершаюсь, чтобы не занимать эфир");
}

TEST(IdleWatchdog, ANewLineRestartsTheIdleTime) {
  Harness h;
  h.clock.t = kStart + 890 * kSecond;
  h.lastCommandAt.stamp(h.clock.t);
  h.clock.t = kStart + 1000 * kSecond;  // 1000 s since start, 110 s since the line
  EXPECT_EQ(h.watchdog.check(), std::nullopt);
}

}  // namespace
}  // namespace trelmo
