// `lastCommandAt`, shared between the reader thread that stamps it and the idle
// watchdog that reads it.
#pragma once

#include <atomic>

#include "base/clock.h"

namespace trelmo {

// `lastCommandAt`: when the last command line arrived. One lock-free 64-bit atomic, so the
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
