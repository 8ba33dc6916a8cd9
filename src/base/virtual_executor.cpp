#include "base/virtual_executor.h"

#include <optional>
#include <utility>

namespace trelmo {

void VirtualExecutor::post(Task task) {
  postDelayed(Duration::zero(), std::move(task));
}

void VirtualExecutor::postDelayed(Duration delay, Task task) {
  if (delay <= Duration::zero()) {
    queue_.pushNow(now_, std::move(task));
  } else {
    queue_.push(now_ + delay, std::move(task));
  }
}

void VirtualExecutor::holdMainThread(Duration d) {
  if (d > Duration::zero()) now_ += d;
}

bool VirtualExecutor::runOneDueBy(TimePoint limit) {
  const std::optional<TimePoint> due = queue_.nextDeadline();
  if (!due || *due > limit) return false;
  Task task = queue_.popDue(*due);
  // The clock never goes back: a task that held the main thread may have moved it past
  // the deadlines of the work after it.
  if (*due > now_) now_ = *due;
  task();
  return true;
}

void VirtualExecutor::fastForwardBy(Duration d) {
  const TimePoint target = now_ + d;
  while (runOneDueBy(target)) {
  }
  if (target > now_) now_ = target;
}

void VirtualExecutor::runUntilIdle() {
  while (runOneDueBy(now_)) {
  }
}

void VirtualExecutor::runUntilEmpty() {
  while (const std::optional<TimePoint> due = queue_.nextDeadline()) runOneDueBy(*due);
}

}  // namespace trelmo
