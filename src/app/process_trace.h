// The trace of one run of the process, when --trace or TRELMO_TRACE asks for one.
#pragma once

#include <memory>
#include <string>

#include "host_link/host_trace.h"
#include "trace/tracer.h"

namespace trelmo {

// The file, the tracer and the recorders of the exit and of the commands.
struct ProcessTrace {
  std::string path;
  std::unique_ptr<trace::RollingFile> file;
  std::unique_ptr<trace::Tracer> tracer;
  std::unique_ptr<TraceExitRecorder> exitRecorder;
  std::unique_ptr<CommandRecorder> commandRecorder;
};

// Opens the trace that the arguments or `envPath` (the value of TRELMO_TRACE) name, and
// has the exit recorded in it. Null when tracing is off, or (after a line on standard
// error) when the file cannot be created: a trace never stops the bridge. The trace lives
// until the process exits.
ProcessTrace* openProcessTrace(int argc, const char* const* argv, const char* envPath);

}  // namespace trelmo
