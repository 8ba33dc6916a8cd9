/*
 * Reads the trace switches and turns commands, events, notes and the exit into trace records. Each
 * recorder fills a Record and hands it to the Tracer it refers to; TracingSink then forwards the
 * call to its inner sink, once the record is written. A payload under the key "b64" is logged by
 * its byte count, and its text, cut to a bound, is added only when the tracer has data enabled.
 */
#include "host_link/host_trace.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/base64.h"

namespace trelmo {

using trace::Record;

// The first "--trace" with an argument after it wins, but the loop runs on so that a later
// "--trace-data" still counts. An empty argument also sets fromArgs, so `--trace ""` keeps envPath
// from being used and yields nothing.
std::optional<TraceOptions> traceOptionsFromArgs(int argc, const char* const* argv,
                                                 const char* envPath) {
  TraceOptions options;
  bool fromArgs = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trace-data") == 0) options.withData = true;
    if (!fromArgs && std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) {
      options.path = argv[i + 1];
      fromArgs = true;
    }
  }
  if (!fromArgs && envPath) options.path = envPath;
  if (options.path.empty()) return std::nullopt;
  return options;
}

// A character carries six bits and the division drops the leftover ones: "QUI=" has 3 characters
// before its padding and gives 3 * 3 / 4 = 2 bytes. Empty text gives 0.
std::size_t base64DecodedLength(std::string_view base64) {
  std::size_t padding = 0;
  while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=')
    ++padding;
  const std::size_t chars = base64.size() - padding;
  return chars * 3 / 4;
}

void CommandRecorder::dispatching(std::string_view name, std::span<const CommandField> fields,
                                  const CommandArgs& args) {
  Record r("cmd");
  r.text("t", name);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].key;
    switch (fields[i].kind) {
      case FieldKind::text:
        if (key == "b64" && args.decoded()) {
          // Decoded on the way: the same figures from the bytes (strict base64 is the one
          // text of its bytes).
          const DecodedPayload& bytes = *args.decoded();
          r.integer("bytes", static_cast<std::int64_t>(bytes.size()));
          // Leaves the switch, not the loop: the remaining fields are still recorded.
          if (!tracer_.withData()) break;
          std::vector<std::uint8_t> head;
          // Dividing first keeps to whole groups of 3 bytes, so the head's text stays within the
          // bound and has padding only if the payload ends there.
          bytes.copyPrefix(trace::kMaxDataBytesPerRecord / 4 * 3, head);
          r.text(key, encodeBase64(head.data(), head.size()));
          if (base64EncodedLength(bytes.size()) > trace::kMaxDataBytesPerRecord) r.truncated();
        } else if (key == "b64") {
          const std::string_view base64 = args.text(i);
          r.integer("bytes", static_cast<std::int64_t>(base64DecodedLength(base64)));
          if (!tracer_.withData()) break;
          // The text as the host sent it, within the same bound as decoded payloads.
          r.text(key, base64.substr(0, trace::kMaxDataBytesPerRecord));
          if (base64.size() > trace::kMaxDataBytesPerRecord) r.truncated();
        } else {
          r.text(key, args.text(i));
        }
        break;
      case FieldKind::integer:
        r.integer(key, args.integer(i));
        break;
      case FieldKind::flag:
        r.boolean(key, args.flag(i));
        break;
    }
  }
  tracer_.write(r);
}

void TracingSink::emit(const Event& event) {
  Record r("event");
  r.inAttempt().beginObject("e").text("t", event.type);
  const bool data = event.type == "data";
  // Bit i marks field i as one to write with json() instead of text(). The shift comes before any
  // continue, so bits and fields stay in step.
  std::uint64_t json = event.jsonFields;
  for (const auto& [key, value] : event.fields) {
    const bool isJson = json & 1;
    json >>= 1;
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (isJson) {
        r.json(key, *text);
        continue;
      }
      if (data && key == "b64") {
        r.integer("bytes", static_cast<std::int64_t>(base64DecodedLength(*text)));
        if (!tracer_.withData()) continue;
        const bool truncated = text->size() > trace::kMaxDataBytesPerRecord;
        r.text(key, std::string_view(*text).substr(0, trace::kMaxDataBytesPerRecord));
        if (truncated) r.truncated();
        continue;
      }
      r.text(key, *text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      r.integer(key, *integer);
    } else {
      r.boolean(key, std::get<bool>(value));
    }
  }
  r.endObject();
  tracer_.write(r);
  inner_.emit(event);
}

void TracingSink::emitData(const std::uint8_t* bytes, std::size_t size) {
  // Recorded as emit() records a `data` event built with the bytes' text.
  Record r("event");
  r.inAttempt().beginObject("e").text("t", "data");
  r.integer("bytes", static_cast<std::int64_t>(size));
  if (tracer_.withData()) {
    // Only the head is encoded, however large the payload; the count and the truncation test use
    // the full size.
    const std::size_t head = std::min(size, trace::kMaxDataBytesPerRecord / 4 * 3);
    r.text("b64", encodeBase64(bytes, head));
    if (base64EncodedLength(size) > trace::kMaxDataBytesPerRecord) r.truncated();
  }
  r.endObject();
  tracer_.write(r);
  inner_.emitData(bytes, size);
}

void TracingSink::note(std::string_view text) {
  tracer_.write(Record("note").inAttempt().text("text", text));
  inner_.note(text);
}

void TraceExitRecorder::exiting(int status, std::string_view cause) noexcept {
  // An exception leaving this noexcept function would call std::terminate in place of the exit
  // under way.
  try {
    tracer_.writeOnExit(Record("exit").integer("status", status).text("cause", cause));
  } catch (...) {
    // Nothing may stop the exit.
  }
}

}  // namespace trelmo
