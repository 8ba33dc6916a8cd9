// The main executor: every command, bridge operation, delayed block and Bluetooth
// callback runs on it, one at a time, on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace trelmo {

// Time on the executor's clock, counted from the executor's creation.
using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::nanoseconds;

// Whole or fractional seconds as an executor duration.
constexpr Duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

constexpr double durationToSeconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// A serial executor with delayed work. Work runs in deadline order; equal deadlines run
// in posting order. Work is never cancelled: a block re-checks what it captured.
class Executor {
 public:
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Runs `task` on the main thread after the work already due. Any thread may post.
  virtual void post(Task task) = 0;

  // Runs `task` on the main thread `delay` from now (a negative delay counts as zero).
  virtual void postDelayed(Duration delay, Task task) = 0;

  // The executor's current time. Read on the main thread.
  virtual TimePoint now() const = 0;

  // Holds the main thread for `d`, as a synchronous platform call that takes time does
  // (a baseband page, a write). Work that falls due meanwhile runs after the current task.
  virtual void holdMainThread(Duration d) = 0;
};

}  // namespace trelmo
