// The executor of the BlueZ tests: virtual time for the delays the program schedules, and
// posts from any thread (the bus's, the workers', the channels' watchers) gathered in an
// inbox that the test's thread runs. A test waits on the real clock only for another
// process or thread to answer, never for a delay of the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/virtual_executor.h"

namespace trelmo::testing {

class BusExecutor final : public Executor {
 public:
  void post(Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.push_back(std::move(task));
    arrived_.notify_all();
  }
  // Delays are scheduled on the test's thread only.
  void postDelayed(Duration delay, Task task) override {
    time_.postDelayed(delay, std::move(task));
  }
  TimePoint now() const override { return time_.now(); }
  void holdMainThread(Duration d) override { time_.holdMainThread(d); }

  // Runs what has arrived and what is due until `done` holds; false when nothing more
  // arrived for `patience` while it did not.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    for (;;) {
      runArrived();
      if (done()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!arrived_.wait_for(lock, patience, [this] { return !inbox_.empty(); })) return false;
    }
  }

  // Moves virtual time on by `d`, running what falls due and what arrives meanwhile.
  void fastForwardBy(Duration d) {
    runArrived();
    time_.fastForwardBy(d);
    runArrived();
  }

 private:
  void runArrived() {
    for (;;) {
      std::deque<Task> batch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(inbox_);
      }
      if (batch.empty()) {
        time_.runUntilIdle();
        std::lock_guard<std::mutex> lock(mutex_);
        if (inbox_.empty()) return;
        continue;
      }
      for (Task& task : batch) time_.post(std::move(task));
      time_.runUntilIdle();
    }
  }

  VirtualExecutor time_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Task> inbox_;
};

}  // namespace trelmo::testing
