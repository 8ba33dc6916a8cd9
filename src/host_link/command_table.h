// A table of host commands: each row names a command, says how its fields are read and
// what it calls. Dispatch, the `--help` text and the fuzz dictionary all come from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "base/decoded_payload.h"
#include "base/request_id.h"

namespace trelmo {

// How one field of a command is read.
enum class FieldKind {
  // A JSON string. Required: a command without it, or with another type, is dropped.
  text,
  // A JSON integer; anything else, or no value, gives the field's default. A number between
  // 2^63 and 2^64-1 is taken as the largest int64; beyond 64 bits it is not an integer.
  integer,
  // True only for JSON true; anything else, or no value, is false.
  flag,
};

struct CommandField {
  std::string_view key;
  FieldKind kind;
  std::string_view help;
  std::int64_t integerDefault = 0;  // the value of an integer field that is not given
};

// The values of one command's fields, in the order of its row. Texts view the parsed
// command, which outlives the call: a payload is never copied.
class CommandArgs {
 public:
  using Value = std::variant<std::string_view, std::int64_t, bool>;

  explicit CommandArgs(std::vector<Value> values, RequestId id = {})
      : values_(std::move(values)), id_(std::move(id)) {}

  // The bytes of the `b64` text field when the reader decoded them on the way (its text
  // is then empty), to be taken by the command; null when the text is there.
  DecodedPayload* decoded() const { return decoded_; }
  void setDecoded(DecodedPayload* decoded) { decoded_ = decoded; }

  std::string_view text(std::size_t i) const { return std::get<std::string_view>(values_.at(i)); }
  std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }

  const std::vector<Value>& values() const { return values_; }
  // The command's `id`; none when it has none or one of another type.
  const RequestId& id() const { return id_; }

 private:
  std::vector<Value> values_;
  RequestId id_;
  DecodedPayload* decoded_ = nullptr;
};

// The key every command may carry to have its answers matched to it.
inline constexpr std::string_view kRequestIdKey = "id";

// The command's `id`: a text, or an integer within ±(2^53-1); anything else is none.
RequestId readRequestId(const boost::json::object& command);

// Reads `fields` from `command`, with `id`: nullopt when a text field is missing or not a
// text, whose key is then put in `missingKey` when given.
std::optional<CommandArgs> readFields(std::span<const CommandField> fields,
                                      const boost::json::object& command,
                                      std::string_view* missingKey = nullptr);

// One row of the table, for commands that act on a `Target`.
template <class Target>
struct HostCommand {
  std::string_view name;
  std::string_view help;
  std::vector<CommandField> fields;
  std::function<void(Target&, const CommandArgs&)> call;
};

// The row named exactly `name` (letter case included), or null.
template <class Target>
const HostCommand<Target>* findCommand(std::span<const HostCommand<Target>> table,
                                       std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

// One command as `--help` lists it: its name, its help, then a line per field.
std::string commandUsage(std::string_view name, std::string_view help,
                         std::span<const CommandField> fields);

// The `--help` listing of every command, in table order.
template <class Target>
std::string commandsUsage(std::span<const HostCommand<Target>> table) {
  std::string out;
  for (const auto& row : table) out += commandUsage(row.name, row.help, row.fields);
  return out;
}

// libFuzzer dictionary entries for every command name and field key, as JSON strings.
template <class Target>
std::string commandDictionary(std::span<const HostCommand<Target>> table) {
  std::string out;
  const auto entry = [&out](std::string_view word) {
    const std::string line = "\"\\\"" + std::string(word) + "\\\"\"\n";
    // A key that several commands share is listed once.
    if (!out.starts_with(line) && out.find("\n" + line) == std::string::npos) out += line;
  };
  for (const auto& row : table) {
    entry(row.name);
    for (const auto& field : row.fields) entry(field.key);
  }
  entry(kRequestIdKey);
  return out;
}

}  // namespace trelmo
