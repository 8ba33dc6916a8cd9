// The wall clock, for the time of the last received line and the idle watchdog.
#pragma once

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

}  // namespace trelmo
