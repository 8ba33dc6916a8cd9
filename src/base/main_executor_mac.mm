// The main executor on macOS: work runs on the main thread from the main dispatch queue,
// while the main run loop runs, so that IOBluetooth (which delivers nothing to a thread
// without a run loop) can call back between tasks.
//
// Ordering: libdispatch does not promise that dispatch_after blocks with equal deadlines
// run in the order they were posted, and we promise exactly that. So all work (immediate
// and delayed) goes into one TimerQueue ordered by (deadline, posting order), and a single
// one-shot dispatch timer on the main queue is armed for its earliest deadline. Nothing
// polls: the timer is re-armed only when the earliest deadline changes or a turn ends.

#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/main_executor.h"
#include "base/timer_queue.h"

namespace trelmo::macos {
namespace {

// How late the timer may fire, so the system can coalesce wake-ups. Far below every
// delay we schedule (the shortest is 1.5 s).
constexpr std::uint64_t kTimerLeewayNanoseconds = 1'000'000;

class MacMainExecutor final : public MainExecutor {
 public:
  MacMainExecutor() : origin_(std::chrono::steady_clock::now()) {
    timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    // The executor lives until the process exits (run() never returns), so the handler may
    // hold it by a plain pointer.
    MacMainExecutor* executor = this;
    dispatch_source_set_event_handler(timer_, ^{
      executor->runDueWork();
    });
    dispatch_source_set_timer(timer_, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
    dispatch_resume(timer_);
  }

  MacMainExecutor(const MacMainExecutor&) = delete;
  MacMainExecutor& operator=(const MacMainExecutor&) = delete;

  void post(Task task) override { schedule(now(), std::move(task)); }

  void postDelayed(Duration delay, Task task) override {
    schedule(now() + std::max(delay, Duration::zero()), std::move(task));
  }

  TimePoint now() const override {
    return TimePoint(
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - origin_));
  }

  // The platform's synchronous calls really block the main thread; there is nothing to add.
  void holdMainThread(Duration) override {}

  void run() override {
    NSRunLoop* loop = [NSRunLoop mainRunLoop];
    // A port that never receives anything keeps the run loop from finding itself without
    // sources and returning at once; the loop then sleeps until a source or the main
    // queue has work.
    [loop addPort:[NSMachPort port] forMode:NSDefaultRunLoopMode];
    for (;;) {
      @autoreleasepool {
        [loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate distantFuture]];
      }
    }
  }

 private:
  void schedule(TimePoint due, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.push(due, std::move(task))) armLocked(due);
  }

  // Points the one timer at `due` (at once when it has passed).
  void armLocked(TimePoint due) {
    const Duration wait = std::max(due - now(), Duration::zero());
    dispatch_source_set_timer(timer_, dispatch_time(DISPATCH_TIME_NOW, wait.count()),
                              DISPATCH_TIME_FOREVER, kTimerLeewayNanoseconds);
  }

  // One turn: runs the work due at the turn's start, one task at a time without the lock
  // held, then re-arms for what is left. Work posted meanwhile waits for the next turn, so
  // the run loop's own sources get their turn in between.
  void runDueWork() {
    const TimePoint turn = now();
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        task = queue_.popDue(turn);
        if (!task) {
          if (auto next = queue_.nextDeadline()) {
            armLocked(*next);
          } else {
            dispatch_source_set_timer(timer_, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
          }
          return;
        }
      }
      @autoreleasepool {
        task();
      }
    }
  }

  const std::chrono::steady_clock::time_point origin_;
  dispatch_source_t timer_;
  std::mutex mutex_;
  TimerQueue queue_;
};

}  // namespace
}  // namespace trelmo::macos

namespace trelmo {

std::unique_ptr<MainExecutor> makeMainExecutor() {
  return std::make_unique<macos::MacMainExecutor>();
}

}  // namespace trelmo
