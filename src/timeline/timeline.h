// The timeline page: a trace (docs/trace.md) read into lanes, attempts, timers and notes,
// and written as one self-contained HTML page that draws them.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "trace/reader.h"

namespace trelmo::timeline {

// One mark at an instant on a lane.
struct Mark {
  std::size_t record = 0;  // index into Timeline::records
  double ms = 0;
  std::string lane;   // "host", "bridge" or "stack"
  std::string kind;   // cmd, event, error, closed, connected, note, call, callback, fail,
                      // epoch, start, exit
  std::string label;  // short text drawn beside marks that must stand out; may be empty
};

// Something that lasted: a delayed block from scheduling to its run (or its drop, or the
// end of the trace while still pending), or a call that held the main thread.
struct Span {
  std::size_t record = 0;  // the record that ended it (or began it, while pending)
  double startMs = 0;
  double endMs = 0;
  std::string lane;   // "bridge" for timers, "stack" for blocking calls
  std::string kind;   // "timer" or "call"
  std::string state;  // timers: "run", "dropped" or "pending"; calls: "ok" or "fail"
  std::string label;
};

// One attempt epoch: from its record to the last record that carries it (at most to the
// next epoch's start).
struct Attempt {
  std::size_t record = 0;
  std::int64_t epoch = 0;
  std::string address;  // empty for an epoch begun by a disconnect alone
  std::string cause;
  double startMs = 0;
  double endMs = 0;
};

struct Timeline {
  std::vector<boost::json::object> records;
  std::vector<Mark> marks;
  std::vector<Span> spans;
  std::vector<Attempt> attempts;
  double endMs = 0;
  std::size_t unreadableLines = 0;
  std::size_t earlierRunsSkipped = 0;
  std::int64_t version = 0;  // of the first header, 0 without one
  std::vector<std::string> warnings;
};

// Reads trace lines (several files in order, e.g. "t.jsonl.1" then "t.jsonl"). Only the
// last run is kept: a header with part 1 after other records starts a new run.
class Reader {
 public:
  void read(std::istream& in) { lines_.read(in); }
  Timeline finish();

 private:
  trace::TraceReader lines_;
};

// Builds the lanes from the records of one run.
Timeline build(std::vector<boost::json::object> records);

// The page: one HTML file holding its styles, its script and the timeline as data.
std::string renderHtml(const Timeline& timeline, const std::string& title);

}  // namespace trelmo::timeline
