#include "host_link/command_dispatch.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

namespace trelmo {
namespace {

const boost::json::string* textAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  return v ? v->if_string() : nullptr;
}

std::optional<std::int64_t> integerAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  // The parser gives uint64 only above the int64 range.
  if (v->is_uint64()) return std::numeric_limits<std::int64_t>::max();
  return std::nullopt;
}

std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

}  // namespace

void dispatchCommand(std::string_view t, const boost::json::object& command, CommandTarget& target,
                     EventSink& sink) {
  if (t == "scan") {
    target.scan(integerAt(command, "seconds").value_or(kDefaultScanSeconds));
  } else if (t == "stop-scan") {
    target.stopScan();
  } else if (t == "pair") {
    if (const auto* addr = textAt(command, "addr")) target.pair(std::string(view(*addr)));
  } else if (t == "connect") {
    if (const auto* addr = textAt(command, "addr")) {
      const auto* autoValue = command.if_contains("auto");
      const bool autoReconnect = autoValue && autoValue->is_bool() && autoValue->get_bool();
      target.connect(std::string(view(*addr)), autoReconnect);
    }
  } else if (t == "send") {
    if (const auto* b64 = textAt(command, "b64")) target.send(view(*b64));
  } else if (t == "disconnect") {
    target.disconnect();
  } else {
    std::string text(kUnknownCommandNote);
    text.append(t);
    sink.note(text);
  }
}

void CommandHandler::handle(std::string_view line) {
  lastCommandAt_.stamp(clock_.now());

  boost::json::parse_options options;
  options.max_depth = kMaxCommandDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;

  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(line, ec, {}, options);
  if (ec) return;
  auto* object = parsed.if_object();
  if (!object) return;
  const auto* t = textAt(*object, "t");
  if (!t) return;

  std::string type(view(*t));
  executor_.post([this, type = std::move(type), command = std::move(*object)] {
    dispatchCommand(type, command, target_, sink_);
  });
}

}  // namespace trelmo
