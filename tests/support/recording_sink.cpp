/*
 * Turns events and notes into text lines, kept in two parallel lists, one with the time in front
 * and one without, and keeps the events themselves in a third. Taking either list clears the other
 * as well, so a line is handed out once, in one form. The events are not cleared by a take.
 */
#include "support/recording_sink.h"

#include <cstdio>
#include <type_traits>
#include <utility>

namespace trelmo::testing {

std::string RecordingSink::render(const Event& event) {
  std::string out = event.type;
  const bool failure = event.type == "error" || event.type == "closed";
  for (const auto& [key, value] : event.fields) {
    if (failure && (key == "code" || key == "status")) continue;
    out += ' ';
    out += key;
    out += '=';
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<V, bool>) {
            // Booleans need a branch of their own, since to_string would write them as 1 and 0.
            out += v ? "true" : "false";
          } else {
            out += std::to_string(v);
          }
        },
        value);
  }
  return out;
}

std::string RecordingSink::stamp() const {
  char buf[32];
  // Seven places with three decimals keep the lines aligned: 10 s becomes " 10.000 ".
  std::snprintf(buf, sizeof buf, "%7.3f ",
                FractionalSeconds(executor_.now().time_since_epoch()).count());
  return buf;
}

void RecordingSink::emit(const Event& event) {
  events_.push_back(event);
  std::string line = render(event);
  lines_.push_back(stamp() + line);
  untimed_.push_back(std::move(line));
}

void RecordingSink::note(std::string_view text) {
  std::string line = "note: " + std::string(text);
  lines_.push_back(stamp() + line);
  untimed_.push_back(std::move(line));
}

std::vector<std::string> RecordingSink::take() {
  untimed_.clear();
  return std::exchange(lines_, {});
}

std::vector<std::string> RecordingSink::takeUntimed() {
  lines_.clear();
  return std::exchange(untimed_, {});
}

}  // namespace trelmo::testing
