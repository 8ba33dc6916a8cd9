// Executor on virtual time, for tests: nothing runs until the test moves the clock.
#pragma once

#include <cstddef>

#include "base/executor.h"
#include "base/timer_queue.h"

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

  // Runs the work that is due now (including work that due work posts for now).
  void runUntilIdle();

  // Runs everything, however far in the future, until no work is left. Never use it
  // with a repeating timer armed.
  void runUntilEmpty();

  std::size_t pendingCount() const { return queue_.size(); }

 private:
  bool runOneDueBy(TimePoint limit);

  TimePoint now_{};  // the clock starts at its epoch
  TimerQueue queue_;
};

}  // namespace trelmo
