// `lastCommandAt`, shared between the reader thread that stamps it and the idle
// watchdog that reads it.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace trelmo {

// `lastCommandAt`: when the last command line arrived, on the monotonic clock (the idle
// time is the time that passed, not a difference of wall-clock readings that a clock set
// forward or back would make up). One lock-free 64-bit atomic, so the watchdog never reads
// a half-written value.
class LastCommandTime {
 public:
  explicit LastCommandTime(MonotonicTime start) : at_(start) {}
  void stamp(MonotonicTime t) { at_.store(t, std::memory_order_relaxed); }
  MonotonicTime get() const { return at_.load(std::memory_order_relaxed); }

 private:
  std::atomic<MonotonicTime> at_;
  static_assert(std::atomic<MonotonicTime>::is_always_lock_free);
};

}  // namespace trelmo
