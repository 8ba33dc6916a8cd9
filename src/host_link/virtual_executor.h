// Executor on virtual time, for tests: nothing runs until the test moves the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

#include "host_link/executor.h"

namespace trelmo {

class VirtualExecutor final : public Executor {
 public:
  void post(Task task) override;
  void postDelayed(Duration delay, Task task) override;
  TimePoint now() const override { return now_; }
  void holdMainThread(Duration d) override;

  // Runs all work due up to now + d, moving the clock to each task's deadline as it
  // runs, then leaves the clock at now + d.
  void fastForwardBy(Duration d);
  void fastForwardBy(double seconds) { fastForwardBy(secondsToDuration(seconds)); }

  // Runs the work that is due now (including work that due work posts for now).
  void runUntilIdle();

  // Runs everything, however far in the future, until no work is left. Never use it
  // with a repeating timer armed.
  void runUntilEmpty();

  std::size_t pendingCount() const { return queue_.size(); }

 private:
  struct Item {
    TimePoint due;
    std::uint64_t seq;
    Task task;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  bool runOneDueBy(TimePoint limit);

  TimePoint now_{0};
  std::uint64_t nextSeq_ = 0;
  std::priority_queue<Item, std::vector<Item>, Later> queue_;
};

}  // namespace trelmo
