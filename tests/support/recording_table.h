// The bridge's command table with every row recording its call instead of acting: the
// real names and the real reading of fields, for tests and fuzzing of command dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/bridge_commands.h"
#include "host_link/command_table.h"

namespace trelmo::testing {

// Each call as one line: the command's name and its read values, in field order, then the
// id after '#' when the command has one.
struct CommandRecorder {
  std::vector<std::string> calls;
};

inline std::string describeCall(std::string_view name, const CommandArgs& args) {
  std::string line(name);
  for (const auto& value : args.values()) {
    line += ' ';
    if (const auto* text = std::get_if<std::string_view>(&value))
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
                     [name = row.name](CommandRecorder& r, const CommandArgs& args) {
                       r.calls.push_back(describeCall(name, args));
                     }});
  }
  return table;
}

}  // namespace trelmo::testing
