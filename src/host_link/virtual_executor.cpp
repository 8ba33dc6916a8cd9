/*
 * Runs posted tasks on a clock that moves only when told to. Tasks wait ordered by due time, then
 * posting order, and run inside the caller's fastForwardBy or runUntil call.
 */
#include "host_link/virtual_executor.h"

#include <utility>

namespace trelmo {

void VirtualExecutor::post(Task task) { postDelayed(Duration::zero(), std::move(task)); }

void VirtualExecutor::postDelayed(Duration delay, Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  queue_.push(Item{now_ + delay, nextSeq_++, std::move(task)});
}

void VirtualExecutor::holdMainThread(Duration d) {
  if (d > Duration::zero()) now_ += d;
}

bool VirtualExecutor::runOneDueBy(TimePoint limit) {
  if (queue_.empty() || queue_.top().due > limit) return false;
  // priority_queue::top is const; the task is moved out through a copy of the item.
  Item item = std::move(const_cast<Item&>(queue_.top()));
  // Popped before it runs, because the task may post more work into the queue.
  queue_.pop();
  // An overdue task leaves the clock alone: due at 2 with the clock at 5, it runs at 5.
  if (item.due > now_) now_ = item.due;
  item.task();
  return true;
}

void VirtualExecutor::fastForwardBy(Duration d) {
  const TimePoint target = now_ + d;
  while (runOneDueBy(target)) {
  }
  // A task that called holdMainThread may already have pushed the clock past the target.
  if (target > now_) now_ = target;
}

void VirtualExecutor::runUntilIdle() {
  while (runOneDueBy(now_)) {
  }
}

void VirtualExecutor::runUntilEmpty() {
  while (!queue_.empty()) runOneDueBy(queue_.top().due);
}

}  // namespace trelmo
