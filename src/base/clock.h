// The clock of the idle time: how long since the host's last line.
#pragma once

#include <chrono>

namespace trelmo {

// A point on the monotonic clock, to the nanosecond. It never moves back and is not
// stepped when the system's wall clock is set (by time synchronisation, by hand, or around
// sleep), so a time measured on it is the time that really passed.
using MonotonicTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// The monotonic clock, injected so the idle watchdog can be tested on made-up time.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicTime now() const = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  static_assert(std::chrono::steady_clock::is_steady);
  MonotonicTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  }
};

}  // namespace trelmo
