// An EventSink for tests: records every event and note, with the executor's time, as one
// readable line each, so a scenario can assert the whole sequence as one value.
//
//   "  0.000 note: опрос эфира: начат"
//   " 10.000 error error=телефон не ответил, …"
//   " 10.000 closed reason=опрос служб не ответил recovered=false"
//
// An event is its type, then key=value in the order the keys were added; texts are
// written as they are, booleans as true/false. The `code` and `status` of `error` and
// `closed` are left out of the line: the scenarios read as the texts do, and the codes
// have tests of their own (events() keeps every key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/executor.h"

namespace trelmo::testing {

class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(const Executor& executor) : executor_(executor) {}

  void emit(const Event& event) override;
  void note(std::string_view text) override;

  // The lines recorded since the last take, with times.
  std::vector<std::string> take();
  // The same without the time prefix.
  std::vector<std::string> takeUntimed();
  const std::vector<std::string>& lines() const { return lines_; }
  // The events recorded so far, as they were emitted (notes excluded).
  const std::vector<Event>& events() const { return events_; }

  static std::string render(const Event& event);

 private:
  std::string stamp() const;

  const Executor& executor_;
  std::vector<std::string> lines_;
  std::vector<std::string> untimed_;
  std::vector<Event> events_;
};

}  // namespace trelmo::testing
