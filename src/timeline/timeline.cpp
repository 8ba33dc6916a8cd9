/*
 * Turns the records of one run into marks, spans and attempts that can be drawn on lanes.
 * Reader::finish() takes what the trace reader collected, passes its records to build() and adds
 * the reader's counts and warnings to the result. build() walks the records once in order,
 * carrying the scheduled timers and the latest time seen for each epoch. What only the end can
 * settle follows that walk: timers still pending, where attempts end and whether the format is
 * newer than known. Marks, spans and attempts refer to records by index, so the record list must
 * keep its order.
 */
#include "timeline/timeline.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <boost/json/value.hpp>

namespace trelmo::timeline {
namespace json = boost::json;

namespace {

constexpr int kKnownVersion = 1;
// Two epoch records this close together, a connect's then a disconnect's, are one host
// attempt that switched phones: the disconnect runs inside the connect.
constexpr double kSwitchWithinMs = 5.0;
// Calls whose non-zero result is a failure status.
const std::set<std::string> kStatusCalls = {"openConnection", "performSDPQuery",
                                            "openRFCOMMChannelAsync", "start", "writeSync"};
const std::set<std::string> kNamedCalls = {
    "openConnection",         "closeConnection", "performSDPQuery",
    "openRFCOMMChannelAsync", "closeChannel",    "remove",
    "requestPermission",      "start",           "stop"};

// A missing key and a value that is not a string both give an empty string, so callers test only
// for empty.
std::string str(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key))
    if (const auto* s = v->if_string()) return std::string(s->data(), s->size());
  return {};
}

std::optional<std::int64_t> integer(const json::object& o, std::string_view key) {
  return trace::integerOf(o, key);
}

std::optional<double> number(const json::object& o, std::string_view key) {
  return trace::numberOf(o, key);
}

// The event's keys other than `t`, as "key=value" for the label.
std::string eventDetail(const json::object& e) {
  // The first non-empty of these is returned bare, so an event with both an error and a text shows
  // only the error.
  for (const char* key : {"error", "reason", "addr", "text"})
    if (auto s = str(e, key); !s.empty()) return s;
  return {};
}

}  // namespace

Timeline Reader::finish() {
  trace::ReadTrace read = lines_.finish();
  // The reader keeps a cut last line apart from its count; here it is added, so 2 unreadable lines
  // and a cut one are reported as 3.
  const std::size_t unreadable = read.unreadableLines + (read.lastLineCut ? 1 : 0);
  Timeline t = build(std::move(read.records));
  t.unreadableLines = unreadable;
  t.earlierRunsSkipped = read.earlierRunsSkipped;
  if (unreadable > 0)
    t.warnings.push_back(std::to_string(unreadable) +
                         " line(s) could not be read and are left out");
  if (read.earlierRunsSkipped > 0)
    t.warnings.push_back("the input holds " + std::to_string(read.earlierRunsSkipped + 1) +
                         " runs; this page shows the last");
  return t;
}

Timeline build(std::vector<json::object> records) {
  Timeline t;
  t.records = std::move(records);

  // Timers by id: where they were scheduled.
  struct Scheduled {
    std::size_t record;
    double ms;
    std::string name;
    bool ended = false;
  };
  std::map<std::int64_t, Scheduled> timers;
  std::map<std::int64_t, double> lastOfEpoch;

  for (std::size_t i = 0; i < t.records.size(); ++i) {
    const json::object& r = t.records[i];
    const std::string k = str(r, "k");
    // A record without a time takes the latest time so far, so it lands at the current end rather
    // than at 0.
    const double ms = number(r, "ms").value_or(t.endMs);
    t.endMs = std::max(t.endMs, ms);
    if (const auto ep = integer(r, "ep")) lastOfEpoch[*ep] = std::max(lastOfEpoch[*ep], ms);
    const auto mark = [&](std::string lane, std::string kind, std::string label = {}) {
      t.marks.push_back(Mark{i, ms, std::move(lane), std::move(kind), std::move(label)});
    };

    if (k == "trace") {
      // Only a header met while the version is still 0 sets it, so a later header in the same run
      // does not change it.
      if (t.version == 0) t.version = integer(r, "v").value_or(0);
    } else if (k == "start") {
      mark("bridge", "start", "start: " + str(r, "mode") + ", " + str(r, "backend"));
    } else if (k == "exit") {
      mark("bridge", "exit",
           "exit " + std::to_string(integer(r, "status").value_or(0)) + ": " + str(r, "cause"));
    } else if (k == "cmd") {
      std::string label = str(r, "t");
      if (auto a = str(r, "addr"); !a.empty()) label += " " + a;
      mark("host", "cmd", label);
    } else if (k == "event") {
      const auto* e = r.if_contains("e");
      const json::object empty;
      // An event that is missing or not an object is read as an empty one; it still gets a mark,
      // with an empty label.
      const json::object& ev = e && e->is_object() ? e->as_object() : empty;
      const std::string type = str(ev, "t");
      if (type == "error") {
        mark("host", "error", "error: " + eventDetail(ev));
      } else if (type == "closed") {
        std::string label = "closed: " + str(ev, "reason");
        if (const auto* rec = ev.if_contains("recovered"); rec && rec->is_bool())
          label += rec->get_bool() ? " (recovered)" : " (not recovered)";
        mark("host", "closed", label);
      } else if (type == "connected") {
        mark("host", "connected", "connected " + str(ev, "addr"));
      } else if (type == "note") {
        mark("host", "event", "note: " + str(ev, "text"));
      } else {
        mark("host", "event", type);
      }
    } else if (k == "note") {
      mark("bridge", "note", str(r, "text"));
    } else if (k == "epoch") {
      const std::int64_t ep = integer(r, "ep").value_or(0);
      const std::string cause = str(r, "cause");
      if (!t.attempts.empty()) {
        Attempt& previous = t.attempts.back();
        // A disconnect at 104 ms after a connect at 100 ms counts as a switch; one at 106 ms does
        // not. The attempt added here has a cause other than "connect", so a further disconnect
        // right after it is treated as an ordinary attempt.
        if (cause == "disconnect" && previous.cause == "connect" &&
            ms - previous.startMs <= kSwitchWithinMs && !previous.address.empty()) {
          // The connect to another phone dropped the old attempt on its way: the work
          // that follows under this epoch is still that connect's.
          t.attempts.push_back(
              Attempt{i, ep, previous.address, "connect (switched phones)", ms, ms});
          previous.endMs = ms;
          mark("bridge", "epoch", "epoch " + std::to_string(ep));
          continue;
        }
      }
      t.attempts.push_back(Attempt{i, ep, str(r, "addr"), cause, ms, ms});
      mark("bridge", "epoch", "epoch " + std::to_string(ep));
    } else if (k == "timer") {
      const std::string ev = str(r, "ev");
      const std::int64_t id = integer(r, "id").value_or(0);
      if (ev == "scheduled") {
        timers[id] = Scheduled{i, ms, str(r, "name")};
      } else if (auto it = timers.find(id); it != timers.end() && !it->second.ended) {
        it->second.ended = true;
        std::string label = it->second.name;
        if (ev == "dropped") label += " ✕ " + str(r, "why");
        t.spans.push_back(Span{i, it->second.ms, ms, "bridge", "timer",
                               ev == "dropped" ? "dropped" : "run", std::move(label)});
      }
    } else if (k == "call" || k == "callback") {
      const std::string op = str(r, "op");
      bool failed = false;
      if (k == "callback") {
        failed = integer(r, "status").value_or(0) != 0;
      } else if (kStatusCalls.count(op)) {
        failed = integer(r, "ret").value_or(0) != 0;
      }
      std::string label = op;
      if (failed)
        label += " → " + std::to_string(integer(r, k == "callback" ? "status" : "ret").value_or(0));
      // The record's time is taken as the end of the call: a record at 120 with dur_ms 15 gives a
      // span from 105 to 120. The mark below is added as well.
      if (const auto dur = number(r, "dur_ms"); dur && *dur > 0) {
        t.spans.push_back(Span{i, ms - *dur, ms, "stack", "call", failed ? "fail" : "ok", label});
      }
      // Callbacks and the calls that change something are named; the many questions
      // (isPaired, name, …) stay small unlabelled ticks.
      const bool named = failed || k == "callback" || kNamedCalls.count(op) > 0;
      mark("stack", failed ? "fail" : k, named ? label : std::string());
    }
  }

  // Still waiting when the trace ends.
  for (const auto& [id, s] : timers)
    if (!s.ended)
      t.spans.push_back(Span{s.record, s.ms, t.endMs, "bridge", "timer", "pending", s.name});

  // Ends are set only now, because an attempt may not reach past the start of the next one, which
  // is unknown while the records are read. std::clamp needs limit to be no less than startMs, so
  // attempts must lie in time order.
  for (std::size_t a = 0; a < t.attempts.size(); ++a) {
    Attempt& attempt = t.attempts[a];
    const double limit = a + 1 < t.attempts.size() ? t.attempts[a + 1].startMs : t.endMs;
    const auto last = lastOfEpoch.find(attempt.epoch);
    const double lastMs = last == lastOfEpoch.end() ? attempt.startMs : last->second;
    // With a start at 100, a last record at 250 and the next attempt at 200, the end becomes 200.
    attempt.endMs = std::clamp(lastMs, attempt.startMs, limit);
  }

  if (t.version > kKnownVersion)
    t.warnings.push_back("trace format version " + std::to_string(t.version) +
                         " is newer than this page knows (" + std::to_string(kKnownVersion) +
                         "); some records may be missing");
  return t;
}

}  // namespace trelmo::timeline
