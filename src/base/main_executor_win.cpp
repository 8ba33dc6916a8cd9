// The main executor on Windows: a timer heap under a mutex. The main thread sleeps on an
// auto-reset event until the next deadline or a post, as the POSIX executor sleeps in poll
// on its wake-up pipe.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/main_executor.h"
#include "base/timer_queue.h"

namespace trelmo {
namespace {

class WindowsMainExecutor final : public MainExecutor {
 public:
  WindowsMainExecutor() : start_(Clock::now()) {
    // Auto-reset: a wait that returns by it takes the wake-up along.
    wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_) {
      throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                              "CreateEvent");
    }
  }

  void post(Task task) override { postDelayed(Duration::zero(), std::move(task)); }

  void postDelayed(Duration delay, Task task) override {
    const bool delayed = delay > Duration::zero();
    const TimePoint due = now() + (delayed ? delay : Duration::zero());
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool earliest =
          delayed ? queue_.push(due, std::move(task)) : queue_.pushNow(due, std::move(task));
      // Only work that is now the earliest changes how long the main thread may sleep.
      wake = earliest && sleeping_ && !wakeSent_;
      if (wake) wakeSent_ = true;
    }
    // A wake-up that comes late (the main thread woke by its deadline meanwhile) costs one
    // more turn of the loop.
    if (wake) ::SetEvent(wake_);
  }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(Clock::now() - start_));
  }

  void holdMainThread(Duration d) override {
    if (d <= Duration::zero()) return;
    if (beforeWaiting_) beforeWaiting_();
    std::this_thread::sleep_for(d);
  }

  bool setBeforeWaiting(std::function<void()> hook) override {
    beforeWaiting_ = std::move(hook);
    return true;
  }

  [[noreturn]] void run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    bool hookRan = false;
    for (;;) {
      const std::optional<TimePoint> due = queue_.nextDeadline();
      if (!due || *due > now()) {
        if (beforeWaiting_ && !hookRan) {
          lock.unlock();
          beforeWaiting_();
          lock.lock();
          hookRan = true;
          continue;  // what came meanwhile runs before the wait
        }
        sleep(lock, due);
        hookRan = false;
        continue;
      }
      hookRan = false;
      Task task = queue_.popDue(*due);
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the lock is taken again
      lock.lock();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Sleeps, without the lock, until `due` (for ever without one) or a wake-up.
  void sleep(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> due) {
    sleeping_ = true;
    lock.unlock();
    DWORD timeoutMs = INFINITE;
    if (due) {
      // Rounded up: a wait that ends before the deadline would only turn the loop again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(*due - now(), Duration::zero()));
      timeoutMs = static_cast<DWORD>(
          std::min<std::chrono::milliseconds::rep>(left.count(), INFINITE - 1));
    }
    ::WaitForSingleObject(wake_, timeoutMs);
    lock.lock();
    sleeping_ = false;
    wakeSent_ = false;
  }

  const Clock::time_point start_;
  std::function<void()> beforeWaiting_;  // set before run(), main thread only after
  std::mutex mutex_;
  TimerQueue queue_;  // earliest deadline first; equal deadlines in posting order
  HANDLE wake_ = nullptr;
  bool sleeping_ = false;  // the main thread waits on wake_ (or is on its way)
  bool wakeSent_ = false;  // wake_ is set, or about to be
};

}  // namespace

std::unique_ptr<MainExecutor> makeMainExecutor() {
  return std::make_unique<WindowsMainExecutor>();
}

}  // namespace trelmo
