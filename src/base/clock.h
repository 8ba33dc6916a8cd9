// The wall clock, for the time of the last received line and the idle watchdog.
#pragma once

#include <chrono>

namespace trelmo {

// Wall-clock time, to the nanosecond.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wall clock, injected so the idle watchdog can be tested on made-up time.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace trelmo
