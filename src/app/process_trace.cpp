/*
 * Turns the trace options into a working trace: a file whose header carries the UTC start time, a
 * tracer writing to it, and recorders fed by that tracer. Wall-clock time is used only for the
 * header's start date; the tracer's clock is steady and counts from the opening. The exit observer
 * is registered last, once all the objects exist.
 */
#include "app/process_trace.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "host_link/process_exit.h"

namespace trelmo {
namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian), by eras of 400
// years: plain arithmetic, the same on every platform and in every C++ library.
void civilFromDays(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01, so a leap day ends its year. Day 0 of 1970 becomes 719468: era 4,
  // doe 135080, yoe 369, doy 306, mp 10, which gives 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down and keep doe
  // non-negative.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string utcNow() {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  constexpr std::int64_t kDay = 86400;
  // Rounds down before 1970 too: -1 second gives day -1 and inDay 86399, that is 23:59:59.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - (kDay - 1)) / kDay;
  const std::int64_t inDay = seconds - days * kDay;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civilFromDays(days, year, month, day);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  return text;
}

}  // namespace

ProcessTrace* openProcessTrace(int argc, const char* const* argv, const char* envPath) {
  const std::optional<TraceOptions> options = traceOptionsFromArgs(argc, argv, envPath);
  if (!options) return nullptr;
  auto* t = new ProcessTrace();  // lives until the process exits
  t->path = options->path;
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  const auto clock = [start] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start);
  };
  const bool withData = options->withData;
  // A file's header is dated with the record that follows it, so a file's times never go
  // back.
  auto header = [withData, started = utcNow()](int part, std::chrono::nanoseconds at) {
    // `started` was captured once, so the header of every part carries the same start time, while
    // `part` and `at` change.
    trace::Record h("trace");
    h.integer("v", trace::kFormatVersion)
        .text("program", "trelmo-bridge")
        .integer("pid", static_cast<std::int64_t>(::getpid()))
        .text("started", started)
        .integer("part", part)
        .integer("limit_bytes", static_cast<std::int64_t>(trace::kFileLimitBytes))
        .boolean("data", withData);
    std::string line = "{\"k\":\"trace\",\"ms\":";
    trace::appendMillis(line, at.count());
    line += "," + h.fields() + "}";
    return line;
  };
  t->file = trace::RollingFile::open(options->path, trace::kFileLimitBytes, header, error);
  if (!t->file) {
    // Standard error: there is no host socket yet, and the bridge runs on without a trace.
    std::string line = "trelmo-bridge: trace file " + options->path + ": " + error + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // Nothing observes the exit yet, so the object can still be freed here.
    delete t;
    return nullptr;
  }
  t->tracer = std::make_unique<trace::Tracer>(*t->file, clock, withData);
  t->exitRecorder = std::make_unique<TraceExitRecorder>(*t->tracer);
  t->commandRecorder = std::make_unique<CommandRecorder>(*t->tracer);
  // The observer is passed as a raw pointer, so from here on `t` must not be deleted.
  observeExit(t->exitRecorder.get());
  return t;
}

}  // namespace trelmo
