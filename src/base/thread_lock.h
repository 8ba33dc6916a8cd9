// A lock that knows which thread holds it and can be waited for with a limit: for the
// locks that a process exit may meet. An exit comes on whatever thread it comes, perhaps
// on one that holds such a lock already, and it must never wait for that thread (itself),
// nor for good for another. Taking and releasing it costs what a std::mutex does, plus
// one relaxed store each.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace trelmo {

class ThreadLock {
 public:
  void lock() {
    mutex_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }
  // Only the holder stores its own id, and clears it before letting go, so a thread reads
  // its own id here exactly while it holds the lock.
  bool heldByThisThread() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  // False when the lock stayed held for `limit`. For a way out only: it looks again every
  // millisecond rather than being woken.
  bool tryLockFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace trelmo
