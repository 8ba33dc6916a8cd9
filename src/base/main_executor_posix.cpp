// The main executor off Apple: a timer heap under a mutex. The main thread sleeps in
// poll() on a wake-up pipe until the next deadline or a post. A pipe rather than a
// condition variable: a write to a pipe wakes its reader as a hand-over from the writer,
// so the kernel may run the main thread on the reader thread's CPU once that thread goes
// back to waiting for the host, instead of waking an idle CPU for it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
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

class PosixMainExecutor final : public MainExecutor {
 public:
  PosixMainExecutor() : start_(Clock::now()) {
    int fds[2];
    if (pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    for (const int fd : fds) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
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
      // Only work that is now the earliest changes how long a sleeping main thread may
      // sleep; one byte in the pipe wakes it, however many posts come meanwhile.
      wake = earliest && sleeping_ && !wakeSent_;
      if (wake) wakeSent_ = true;
    }
    // Written after the lock is let go: the woken main thread, which may run at once on
    // this CPU, takes the lock first thing. A byte that comes late (the main thread woke by
    // its deadline meanwhile) costs one more turn of the loop; see sleep().
    if (wake) {
      const char byte = 1;
      while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(Clock::now() - start_));
  }

  // The simulated stack's synchronous calls take their time for real here. The main thread
  // is about to be busy for that long: the hook runs first, as before any wait.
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

  // Sleeps, without the lock, until `due` (for ever without one) or a wake-up byte.
  void sleep(std::unique_lock<std::mutex>& lock, std::optional<TimePoint> due) {
    sleeping_ = true;
    lock.unlock();
    pollfd pfd{wakeRead_, POLLIN, 0};
    if (!due) {
      poll(&pfd, 1, -1);
    } else {
      const auto left = std::max(*due - now(), Duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>((left - seconds).count())};
      ppoll(&pfd, 1, &timeout, nullptr);
    }
    lock.lock();
    sleeping_ = false;
    wakeSent_ = false;
    // Every byte there is goes, also one written late for an earlier wake, so the pipe
    // never keeps poll from sleeping.
    if (pfd.revents & POLLIN) {
      // One read takes them all: there are at most a few.
      char bytes[64];
      for (;;) {
        const ssize_t n = read(wakeRead_, bytes, sizeof bytes);
        if (n == static_cast<ssize_t>(sizeof bytes) || (n < 0 && errno == EINTR)) continue;
        break;
      }
    }
  }

  const Clock::time_point start_;
  std::function<void()> beforeWaiting_;  // set before run(), main thread only after
  std::mutex mutex_;
  TimerQueue queue_;  // earliest deadline first; equal deadlines in posting order
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  bool sleeping_ = false;  // the main thread is in poll (or on its way in)
  bool wakeSent_ = false;  // a byte is in the pipe, or about to be
};

}  // namespace

std::unique_ptr<MainExecutor> makeMainExecutor() {
  return std::make_unique<PosixMainExecutor>();
}

}  // namespace trelmo
