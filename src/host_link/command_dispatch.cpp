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

bool flagAt(const boost::json::object& command, std::string_view key) {
  const auto* v = command.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

}  // namespace

std::optional<CommandArgs> readFields(std::span<const CommandField> fields,
                                      const boost::json::object& command) {
  std::vector<CommandArgs::Value> values;
  values.reserve(fields.size());
  for (const CommandField& field : fields) {
    switch (field.kind) {
      case FieldKind::text: {
        const auto* text = textAt(command, field.key);
        if (!text) return std::nullopt;
        values.emplace_back(std::in_place_type<std::string_view>, view(*text));
        break;
      }
      case FieldKind::integer:
        values.emplace_back(std::in_place_type<std::int64_t>,
                            integerAt(command, field.key).value_or(field.integerDefault));
        break;
      case FieldKind::flag:
        values.emplace_back(std::in_place_type<bool>, flagAt(command, field.key));
        break;
    }
  }
  return CommandArgs(std::move(values));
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
    dispatcher_.dispatch(type, command);
  });
}

}  // namespace trelmo
