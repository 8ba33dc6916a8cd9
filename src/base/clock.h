// Process-wide state shared between the reader thread and the idle watchdog: the wall
// clock and the time of the last received line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trelmo {

// Wall-clock time in nanoseconds since the Unix epoch.
using WallTime = std::int64_t;

// The wall clock, injected so the idle watchdog can be tested on made-up time.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// `lastCommandAt`: when the last command line arrived. One 64-bit atomic, so the
// watchdog never reads a half-written value.
class LastCommandTime {
 public:
  explicit LastCommandTime(WallTime start) : at_(start) {}
  void stamp(WallTime t) { at_.store(t, std::memory_order_relaxed); }
  WallTime get() const { return at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<WallTime> at_;
  static_assert(std::atomic<WallTime>::is_always_lock_free);
};

}  // namespace trelmo
