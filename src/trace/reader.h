// Reading trace files back: one JSON object per line, several files in order (an older
// part first), only the last run kept. The readers of traces (the timeline page, the
// replay) share it; the writer side does not use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace trelmo::trace {

struct ReadTrace {
  // The records of the last run in the input, in order.
  std::vector<boost::json::object> records;
  // Lines that are no JSON object, left out (a cut last line is not counted here).
  std::size_t unreadableLines = 0;
  // 1-based line number of the first of them in its file, 0 when there is none.
  std::size_t firstUnreadableLine = 0;
  // The input ended inside a record: its last line has no line feed and is no JSON
  // object (a copy cut short, a full disk). The line is left out.
  bool lastLineCut = false;
  // Runs before the last one, left out.
  std::size_t earlierRunsSkipped = 0;
};

class TraceReader {
 public:
  // Reads the lines of one file (or stream) after those read before.
  void read(std::istream& in);
  ReadTrace finish();

 private:
  void add(boost::json::object record);
  ReadTrace trace_;
};

// Helpers for reading a record's keys: absent or of another type reads as nothing.
const boost::json::string* textOf(const boost::json::object& record, std::string_view key);
std::optional<std::int64_t> integerOf(const boost::json::object& record, std::string_view key);
std::optional<double> numberOf(const boost::json::object& record, std::string_view key);
std::optional<bool> booleanOf(const boost::json::object& record, std::string_view key);

}  // namespace trelmo::trace
