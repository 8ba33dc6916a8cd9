/*
 * Parses trace lines into JSON objects and keeps those of the last run. Each read() continues the
 * state left by the one before, so files must be read oldest first; add() drops the collected
 * records when a new run begins. finish() moves the result out, so it comes last. The lookup
 * helpers treat a value of the wrong type as absent.
 */
#include "trace/reader.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace trelmo::trace {

namespace json = boost::json;

void TraceReader::read(std::istream& in) {
  std::string line;
  std::size_t number = 0;
  // A file cut short before another one follows is only damaged.
  if (trace_.lastLineCut) ++trace_.unreadableLines;
  trace_.lastLineCut = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    // std::getline reaches the end of the stream only when the last line has no line feed. Such a
    // line is still kept if it parses as an object.
    const bool endsWithoutLineFeed = in.eof();
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      if (endsWithoutLineFeed) {
        trace_.lastLineCut = true;
      } else if (trace_.unreadableLines++ == 0) {
        trace_.firstUnreadableLine = number;
      }
      continue;
    }
    add(std::move(v.as_object()));
  }
}

void TraceReader::add(json::object record) {
  const json::string* kind = textOf(record, "k");
  // A header without a part counts as part 1, while part 2 or later continues the current run. The
  // first header finds no records and skips nothing.
  if (kind && *kind == "trace" && integerOf(record, "part").value_or(1) == 1 &&
      !trace_.records.empty()) {
    // A new run begins.
    trace_.records.clear();
    ++trace_.earlierRunsSkipped;
  }
  trace_.records.push_back(std::move(record));
}

ReadTrace TraceReader::finish() {
  return std::move(trace_);
}

const json::string* textOf(const json::object& record, std::string_view key) {
  const json::value* v = record.if_contains(key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::int64_t> integerOf(const json::object& record, std::string_view key) {
  if (const json::value* v = record.if_contains(key)) {
    if (const auto* i = v->if_int64()) return *i;
    if (const auto* u = v->if_uint64()) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> numberOf(const json::object& record, std::string_view key) {
  if (const json::value* v = record.if_contains(key)) {
    if (v->is_double()) return v->get_double();
    // A whole number such as 12 is parsed as an integer, not a double, so it has to be converted
    // here.
    if (const auto i = integerOf(record, key)) return static_cast<double>(*i);
  }
  return std::nullopt;
}

std::optional<bool> booleanOf(const json::object& record, std::string_view key) {
  if (const json::value* v = record.if_contains(key))
    if (v->is_bool()) return v->get_bool();
  return std::nullopt;
}

}  // namespace trelmo::trace
