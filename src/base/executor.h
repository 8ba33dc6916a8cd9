// The main executor: every command, bridge operation, delayed block and Bluetooth
// callback runs on it, one at a time, on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace trelmo {

// The executor's clock: time counted from the executor's creation, read only through
// Executor::now() (a virtual executor's time moves only when a test moves it). Its own
// type keeps executor time from being mixed with any other clock's time points.
struct ExecutorClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ExecutorClock, duration>;
  static constexpr bool is_steady = true;
};

using Duration = ExecutorClock::duration;
using TimePoint = ExecutorClock::time_point;

// A length in seconds with a fraction, as world files and some limits give it; convert
// with std::chrono::round<Duration> or duration_cast<Duration>.
using FractionalSeconds = std::chrono::duration<double>;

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
