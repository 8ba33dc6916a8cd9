// A lock that knows which thread holds it and can be waited for with a limit: for the
// locks that a process exit may meet. An exit comes on whatever thread it comes, perhaps
// on one that holds such a lock already, and it must never wait for that thread (itself),
// nor for good for another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace trelmo {

class ThreadLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    released_.wait(guard, [this] { return !held_; });
    take();
  }
  bool try_lock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (held_) return false;
    take();
    return true;
  }
  // False when the lock stayed held for `limit`.
  bool tryLockFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (!released_.wait_for(guard, limit, [this] { return !held_; })) return false;
    take();
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      held_ = false;
      holder_ = {};
    }
    released_.notify_one();
  }
  bool heldByThisThread() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_ && holder_ == std::this_thread::get_id();
  }

 private:
  void take() {
    held_ = true;
    holder_ = std::this_thread::get_id();
  }

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::thread::id holder_;
};

}  // namespace trelmo
