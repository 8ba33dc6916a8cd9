// Pending work of an executor: handed out in deadline order, equal deadlines in posting
// order. Each executor adds its own clock, lock and wake-up around it.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Takes out the earliest task due at or before `now`; an empty Task when none is due.
  Task popDue(TimePoint now);

  // The deadline of the earliest pending task, or nullopt when nothing is pending.
  std::optional<TimePoint> nextDeadline() const;

  std::size_t size() const { return heap_.size(); }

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

  std::uint64_t nextSeq_ = 0;
  std::priority_queue<Item, std::vector<Item>, Later> heap_;
};

}  // namespace trelmo
