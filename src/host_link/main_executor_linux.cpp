// The main executor on Linux: a timer heap under a mutex, and a condition variable that
// the main thread sleeps on until the next deadline or a post.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth/platform.h"

namespace trelmo {
namespace {

class LinuxMainExecutor final : public MainExecutor {
 public:
  LinuxMainExecutor() : start_(Clock::now()) {}

  void post(Task task) override { postDelayed(Duration::zero(), std::move(task)); }

  void postDelayed(Duration delay, Task task) override {
    const Clock::time_point due = Clock::now() + std::max(delay, Duration::zero());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push(Item{due, nextSeq_++, std::move(task)});
    }
    wake_.notify_one();
  }

  TimePoint now() const override {
    return std::chrono::duration_cast<TimePoint>(Clock::now() - start_);
  }

  // The simulated stack's synchronous calls take their time for real here.
  void holdMainThread(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }

  [[noreturn]] void run() override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point due = queue_.top().due;
      if (due > Clock::now()) {
        // A post of earlier work wakes us; the loop then looks at the heap again.
        wake_.wait_until(lock, due);
        continue;
      }
      // The heap's top is const; the item is popped right after, so moving is safe.
      Task task = std::move(const_cast<Item&>(queue_.top()).task);
      queue_.pop();
      lock.unlock();
      task();
      task = nullptr;  // captured state goes before the lock is taken again
      lock.lock();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Item {
    Clock::time_point due;
    std::uint64_t seq;
    Task task;
  };
  // Earliest deadline first; equal deadlines in posting order.
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  const Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t nextSeq_ = 0;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
};

}  // namespace

std::unique_ptr<MainExecutor> makeMainExecutor() { return std::make_unique<LinuxMainExecutor>(); }

}  // namespace trelmo
