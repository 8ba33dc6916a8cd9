#include "base/timer_queue.h"

#include <utility>

namespace trelmo {

bool TimerQueue::push(TimePoint due, Task task) {
  // A task due with an earlier one keeps its place after it: only a strictly earlier
  // deadline moves the wake-up.
  const bool earliest = heap_.empty() || due < heap_.top().due;
  heap_.push(Item{due, nextSeq_++, std::move(task)});
  return earliest;
}

TimerQueue::Task TimerQueue::popDue(TimePoint now) {
  if (heap_.empty() || heap_.top().due > now) return {};
  // top() is const; the task is moved out just before the element is dropped.
  Task task = std::move(const_cast<Item&>(heap_.top()).task);
  heap_.pop();
  return task;
}

std::optional<TimePoint> TimerQueue::nextDeadline() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.top().due;
}

}  // namespace trelmo
