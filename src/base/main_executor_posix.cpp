// The main executor off Apple: a timer heap under a mutex, and a condition variable that
// the main thread sleeps on until the next deadline or a post.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/main_executor.h"
#include "base/timer_queue.h"

namespace trelmo {
namespace {

class PosixMainExecutor final : public MainExecutor {
 public:
  PosixMainExecutor() : start_(Clock::now()) {}

  void post(Task task) override { postDelayed(Duration::zero(), std::move(task)); }

  void postDelayed(Duration delay, Task task) override {
    const bool delayed = delay > Duration::zero();
    const TimePoint due = now() + (delayed ? delay : Duration::zero());
    bool earliest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      earliest = delayed ? queue_.push(due, std::move(task)) : queue_.pushNow(due, std::move(task));
    }
    // Only work that is now the earliest changes how long the main thread may sleep.
    if (earliest) wake_.notify_one();
  }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(Clock::now() - start_));
  }

  // The simulated stack's synchronous calls take their time for real here.
  void holdMainThread(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  [[noreturn]] void run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const std::optional<TimePoint> due = queue_.nextDeadline();
      if (!due) {
        wake_.wait(lock);
        continue;
      }
      if (*due > now()) {
        // A post of earlier work wakes us; the loop then looks at the queue again.
        wake_.wait_until(lock, start_ + due->time_since_epoch());
        continue;
      }
      Task task = queue_.popDue(*due);
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the lock is taken again
      lock.lock();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  TimerQueue queue_;  // earliest deadline first; equal deadlines in posting order
};

}  // namespace

std::unique_ptr<MainExecutor> makeMainExecutor() {
  return std::make_unique<PosixMainExecutor>();
}

}  // namespace trelmo
