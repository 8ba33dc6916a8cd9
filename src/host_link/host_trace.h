// The host side of the trace: the command-line and environment switches, the recorder of
// the commands reaching the bridge, and a decorator that records the events and notes sent
// to the host.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/event.h"
#include "host_link/command_dispatch.h"
#include "host_link/process_exit.h"
#include "trace/tracer.h"

namespace trelmo {

struct TraceOptions {
  std::string path;
  bool withData = false;  // --trace-data: payload bytes too, not only their count
};

// `--trace <file>` (the argument after the first "--trace"; ignored when last), else the
// TRELMO_TRACE value `envPath` when set and not empty; `--trace-data` anywhere adds the
// payloads. Nothing when neither names a file.
std::optional<TraceOptions> traceOptionsFromArgs(int argc, const char* const* argv,
                                                 const char* envPath);

// The number of bytes a base64 text of this length decodes to, when it is well-formed.
std::size_t base64DecodedLength(std::string_view base64);

// Records each command as its row reads it: the payload of `send` by its byte count, and
// its text too when payloads are traced.
class CommandRecorder final : public CommandObserver {
 public:
  explicit CommandRecorder(trace::Tracer& tracer) : tracer_(tracer) {}
  void dispatching(std::string_view name, std::span<const CommandField> fields,
                   const CommandArgs& args) override;

 private:
  trace::Tracer& tracer_;
};

// Records each event and note as sent (a `data` event by its byte count unless payloads
// are traced), then passes it on.
class TracingSink final : public EventSink {
 public:
  TracingSink(EventSink& inner, trace::Tracer& tracer) : inner_(inner), tracer_(tracer) {}
  void emit(const Event& event) override;
  void note(std::string_view text) override;
  void emitData(const std::uint8_t* bytes, std::size_t size) override;

 private:
  EventSink& inner_;
  trace::Tracer& tracer_;
};

// Writes the trace's last record: the exit status and its cause.
class TraceExitRecorder final : public ExitObserver {
 public:
  explicit TraceExitRecorder(trace::Tracer& tracer) : tracer_(tracer) {}
  void exiting(int status, std::string_view cause) noexcept override;

 private:
  trace::Tracer& tracer_;
};

}  // namespace trelmo
