/*
 * Builds the help entry of one command: its JSON form, its indented help text, then one line per
 * field with the type and, for kinds that may be left out, the value used instead.
 */
#include "host_link/command_table.h"

namespace trelmo {
namespace {

std::string_view kindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      return "text, required";
    case FieldKind::integer:
      return "integer";
    case FieldKind::flag:
      return "boolean";
  }
  // Reached only by a value outside the enum; a new kind without its own case would be listed with
  // an empty type.
  return "";
}

}  // namespace

std::string commandUsage(std::string_view name, std::string_view help,
                         std::span<const CommandField> fields) {
  std::string out = "  {\"t\":\"" + std::string(name) + "\"}\n      " + std::string(help) + "\n";
  for (const CommandField& field : fields) {
    out += "      \"" + std::string(field.key) + "\": " + std::string(kindName(field.kind));
    if (field.kind == FieldKind::integer)
      out += ", " + std::to_string(field.integerDefault) + " when not given";
    if (field.kind == FieldKind::flag) out += ", false when not given";
    out += " - " + std::string(field.help) + "\n";
  }
  return out;
}

}  // namespace trelmo
