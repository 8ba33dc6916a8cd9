#include "base/timer_queue.h"

#include <algorithm>
#include <utility>

namespace trelmo {

bool TimerQueue::isEarliest(TimePoint due) const {
  // A task due with an earlier one keeps its place after it: only a strictly earlier
  // deadline moves the wake-up.
  return (heap_.empty() || due < heap_.top().due) && (line_.empty() || due < line_.front().due);
}

bool TimerQueue::push(TimePoint due, Task task) {
  const bool earliest = isEarliest(due);
  heap_.push(Item{due, nextSeq_++, std::move(task)});
  return earliest;
}

bool TimerQueue::pushNow(TimePoint due, Task task) {
  // Only a deadline not before the line's last keeps the line in order; any other goes to
  // the heap, which orders everything.
  if (!line_.empty() && due < line_.back().due) return push(due, std::move(task));
  const bool earliest = isEarliest(due);
  line_.push_back(Item{due, nextSeq_++, std::move(task)});
  return earliest;
}

TimerQueue::Task TimerQueue::popDue(TimePoint now) {
  const bool fromLine = !line_.empty() && (heap_.empty() || Later()(heap_.top(), line_.front()));
  if (fromLine) {
    if (line_.front().due > now) return {};
    Task task = std::move(line_.front().task);
    line_.pop_front();
    return task;
  }
  if (heap_.empty() || heap_.top().due > now) return {};
  // top() is const; the task is moved out just before the element is dropped.
  Task task = std::move(const_cast<Item&>(heap_.top()).task);
  heap_.pop();
  return task;
}

std::optional<TimePoint> TimerQueue::nextDeadline() const {
  if (heap_.empty() && line_.empty()) return std::nullopt;
  if (heap_.empty()) return line_.front().due;
  if (line_.empty()) return heap_.top().due;
  return std::min(heap_.top().due, line_.front().due);
}

}  // namespace trelmo
