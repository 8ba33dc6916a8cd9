// Pending work of an executor: handed out in deadline order, equal deadlines in posting
// order. Each executor adds its own clock, lock and wake-up around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

#include "base/executor.h"

namespace trelmo {

class TimerQueue {
 public:
  using Task = Executor::Task;

  // Adds `task`, due at `due`. Answers whether it is now the earliest pending task, that
  // is, whether the wake-up must be moved earlier.
  bool push(TimePoint due, Task task);
  // The same for work posted to run at once, whose deadlines seldom go down from one post
  // to the next: such work waits in a plain first-in-first-out line instead of the heap,
  // so a long run of posts (a host's burst of commands) costs no heap reordering.
  bool pushNow(TimePoint due, Task task);

  // Takes out the earliest task due at or before `now`; an empty Task when none is due.
  Task popDue(TimePoint now);

  // The deadline of the earliest pending task, or nullopt when nothing is pending.
  std::optional<TimePoint> nextDeadline() const;

  std::size_t size() const { return heap_.size() + line_.size(); }

 private:
  struct Item {
    TimePoint due;
    std::uint64_t seq;
    Task task;
  };
  // std::priority_queue keeps the greatest on top, so "later" is the ordering.
  struct Later {
    bool operator()(const Item& a, const Item& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  // Whether work due at `due` would come before every pending task.
  bool isEarliest(TimePoint due) const;

  std::uint64_t nextSeq_ = 0;
  std::priority_queue<Item, std::vector<Item>, Later> heap_;
  // Work in deadline and posting order (each item's deadline at least the one before it);
  // the next task is the earlier of its front and the heap's top.
  std::deque<Item> line_;
};

}  // namespace trelmo
