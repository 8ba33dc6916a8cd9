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

std::string utcNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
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
    delete t;
    return nullptr;
  }
  t->tracer = std::make_unique<trace::Tracer>(*t->file, clock, withData);
  t->exitRecorder = std::make_unique<TraceExitRecorder>(*t->tracer);
  t->commandRecorder = std::make_unique<CommandRecorder>(*t->tracer);
  observeExit(t->exitRecorder.get());
  return t;
}

}  // namespace trelmo
