// The bridge's command table with every row recording its call instead of acting: the
// real names and the real reading of fields, for tests and fuzzing of command dispatch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge_commands.h"
#include "host_link/command_table.h"
#include "host_link/line_assembly.h"

namespace trelmo::testing {

// Each call as one line: the command's name and its read values, in field order, then the
// id after '#' when the command has one.
struct CommandRecorder {
  std::vector<std::string> calls;
};

// Bytes the reader decoded on the way are shown as their base64 text, as the host sent it
// (strict base64 is the one text of its bytes), so both ways of reading a line compare.
inline std::string describeCall(std::string_view name, const CommandArgs& args,
                                std::span<const CommandField> fields = {}) {
  std::string line(name);
  for (std::size_t i = 0; i < args.values().size(); ++i) {
    const auto& value = args.values()[i];
    line += ' ';
    if (args.decoded() && i < fields.size() && fields[i].key == kDecodedKey)
      args.decoded()->appendBase64To(line);
    else if (const auto* text = std::get_if<std::string_view>(&value))
      line += *text;
    else if (const auto* integer = std::get_if<std::int64_t>(&value))
      line += std::to_string(*integer);
    else
      line += std::get<bool>(value) ? "true" : "false";
  }
  if (const std::string* id = args.id().text()) line += " #" + *id;
  if (const std::int64_t* id = args.id().integer()) line += " #" + std::to_string(*id);
  return line;
}

inline std::vector<HostCommand<CommandRecorder>> recordingTable() {
  std::vector<HostCommand<CommandRecorder>> table;
  for (const auto& row : bridgeCommands()) {
    table.push_back({row.name, row.help, row.fields,
                     [name = row.name, fields = row.fields](CommandRecorder& r,
                                                            const CommandArgs& args) {
                       r.calls.push_back(describeCall(name, args, fields));
                     }});
  }
  return table;
}

}  // namespace trelmo::testing
