// The protocol's JSON Schema and the program against each other: every command of the
// table is described there with its keys and their types, and nothing more; the codes and
// features the program can write are exactly those the schema lists. The tables of
// docs/protocol.md that host developers read name the same commands, events and codes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "app/bridge_commands.h"
#include "base/codes.h"
#include "base/event_kinds.h"
#include "host_link/command_table.h"

namespace trelmo {
namespace {

// The file is read and parsed on the first call only, and the value lives until the binary exits,
// so references and views taken from it stay valid. A file that cannot be opened leaves the text
// empty; the parser then throws, which fails the calling test.
const boost::json::object& schema() {
  static const boost::json::value parsed = [] {
    std::ifstream in(TRELMO_PROTOCOL_SCHEMA);
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
  }();
  return parsed.as_object();
}

// The first column of the table in docs/protocol.md whose header row starts with
// `header`: the names written in backticks (a row like "anything else" has none).
std::set<std::string> docsTableNames(std::string_view header) {
  std::ifstream in(TRELMO_PROTOCOL_DOCS);
  std::set<std::string> names;
  bool inTable = false;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (!inTable) {
      // A match at position 0 means the line starts with `header`. Both flags are set together,
      // but `found` outlives the loop for the check below it.
      inTable = found = line.rfind(header, 0) == 0;
      continue;
    }
    // The first line that is not a table row ends the reading, so later tables add no names.
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("|---", 0) == 0) continue;
    const std::size_t open = line.find('`');
    const std::size_t bar = line.find('|', 1);
    // The search for `bar` starts at 1 to pass the row's leading bar. A first backtick beyond
    // `bar` belongs to a later column, so the row names nothing.
    if (open == std::string::npos || open > bar) continue;
    const std::size_t close = line.find('`', open + 1);
    names.emplace(line.substr(open + 1, close - open - 1));
  }
  // Reports a reworded header as such, not just as an empty set that differs.
  EXPECT_TRUE(found) << "no table headed " << header;
  return names;
}

// A missing name makes at() throw, which fails the running test with no check needed here.
const boost::json::object& definition(std::string_view name) {
  return schema().at("$defs").at(name).as_object();
}

// "stop-scan" -> "StopScanCommand".
std::string commandDefinitionName(std::string_view t) {
  std::string name;
  bool upper = true;
  for (const char c : t) {
    if (c == '-') {
      upper = true;
      continue;
    }
    // Works for lowercase ASCII letters only: 's' - 'a' + 'A' gives 'S'.
    name.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return name + "Command";
}

std::string_view str(const boost::json::value& v) {
  const boost::json::string& s = v.as_string();
  return {s.data(), s.size()};
}

// As a set, the result ignores order and hides an entry listed twice.
std::set<std::string> strings(const boost::json::array& array) {
  std::set<std::string> out;
  for (const auto& v : array) out.emplace(v.as_string());
  return out;
}

std::string_view jsonType(FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      return "string";
    case FieldKind::integer:
      return "integer";
    case FieldKind::flag:
      return "boolean";
  }
  // Matches no type name of JSON Schema, so a kind outside the switch fails the comparison.
  return "";
}

TEST(ProtocolSchema, DescribesEveryCommandOfTheTableWithItsKeysAndTypes) {
  std::set<std::string> fromTable;
  for (const auto& row : bridgeCommands()) {
    SCOPED_TRACE(std::string(row.name));
    const std::string defName = commandDefinitionName(row.name);
    fromTable.insert("#/$defs/" + defName);
    const boost::json::object& def = definition(defName);
    const boost::json::object& properties = def.at("properties").as_object();
    EXPECT_EQ(str(properties.at("t").at("const")), row.name);
    EXPECT_EQ(str(properties.at("id").at("$ref")), "#/$defs/RequestId");

    // Each command takes `t` and `id` though no row lists them as fields; of the two, only `t` is
    // required.
    std::set<std::string> keys{"t", "id"};
    std::set<std::string> required{"t"};
    for (const CommandField& field : row.fields) {
      SCOPED_TRACE(std::string(field.key));
      keys.emplace(field.key);
      // Text fields must be required in the schema; integers and flags must be left optional.
      if (field.kind == FieldKind::text) required.emplace(field.key);
      // Stops the test here, as at() on the next line would throw for an absent key.
      ASSERT_TRUE(properties.contains(field.key));
      EXPECT_EQ(str(properties.at(field.key).at("type")), jsonType(field.kind));
    }
    std::set<std::string> described;
    for (const auto& [key, value] : properties) described.emplace(key);
    EXPECT_EQ(described, keys) << "the schema's keys and the row's fields differ";
    EXPECT_EQ(strings(def.at("required").as_array()), required);
  }

  // The loop above goes from rows to definitions; this comparison also catches a schema command
  // that no row has.
  std::set<std::string> inSchema;
  for (const auto& ref : definition("Command").at("oneOf").as_array())
    inSchema.emplace(ref.at("$ref").as_string());
  EXPECT_EQ(inSchema, fromTable) << "a command in the schema has no row, or a row no schema";
}

TEST(ProtocolSchema, ListsExactlyTheCodesAndFeaturesOfTheProgram) {
  std::set<std::string> codes;
  for (const auto& [code, name] : kCodeNames) codes.emplace(name);
  EXPECT_EQ(strings(definition("ErrorCode").at("enum").as_array()), codes);

  std::set<std::string> features(kFeatures.begin(), kFeatures.end());
  EXPECT_EQ(strings(definition("Feature").at("enum").as_array()), features);
}

TEST(ProtocolSchema, DefinesExactlyTheEventKindsThatThePartsKnow) {
  std::set<std::string> kinds;
  for (const auto& ref : definition("Event").at("oneOf").as_array()) {
    const std::string_view path = str(ref.at("$ref"));
    // The part after the last slash: "#/$defs/ClosedEvent" gives "ClosedEvent". The kind itself is
    // then read from the `t` constant of that definition.
    const std::string name(path.substr(path.rfind('/') + 1));
    kinds.emplace(str(definition(name).at("properties").at("t").at("const")));
  }
  EXPECT_EQ(kinds, std::set<std::string>(kEventKinds.begin(), kEventKinds.end()));
}

// Goes from the definitions back to the two `oneOf` lists, to find one that was written but never
// listed there.
TEST(ProtocolSchema, EveryEventAndCommandIsReachableFromTheTop) {
  std::set<std::string> referenced;
  for (const char* group : {"Command", "Event"})
    for (const auto& ref : definition(group).at("oneOf").as_array())
      referenced.emplace(ref.at("$ref").as_string());
  for (const auto& [name, def] : schema().at("$defs").as_object()) {
    const std::string_view n(name.data(), name.size());
    if (!n.ends_with("Command") && !n.ends_with("Event")) continue;
    // The two groups end with their own suffix too, but they hold the lists and are not listed
    // themselves.
    if (n == "Command" || n == "Event") continue;
    SCOPED_TRACE(std::string(n));
    EXPECT_TRUE(referenced.contains("#/$defs/" + std::string(n)));
    EXPECT_TRUE(def.as_object().contains("description"));
  }
}

TEST(ProtocolDocs, TheTablesNameExactlyTheCommandsEventsAndCodesOfTheProgram) {
  std::set<std::string> commands;
  for (const auto& row : bridgeCommands()) commands.emplace(row.name);
  // The command and event tables share their first two column heads, so the third is needed to
  // tell them apart.
  EXPECT_EQ(docsTableNames("| `t` | Keys | When a key"), commands);

  EXPECT_EQ(docsTableNames("| `t` | Keys | Meaning"),
            std::set<std::string>(kEventKinds.begin(), kEventKinds.end()));

  std::set<std::string> codes;
  for (const auto& [code, name] : kCodeNames) codes.emplace(name);
  EXPECT_EQ(docsTableNames("| `code` | `error` text"), codes);
}

// docs/texts.md gives every `closed` reason and every code in English, for host developers
// who do not read Russian.
TEST(ProtocolDocs, TheEnglishTableNamesEveryReasonAndCode) {
  std::ifstream in(TRELMO_TEXTS_DOCS);
  ASSERT_TRUE(in) << TRELMO_TEXTS_DOCS;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string texts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const boost::json::object& closed = definition("ClosedEvent");
  for (const auto& reason : closed.at("properties").at("reason").at("enum").as_array()) {
    // A reason must fill a whole table cell, while a code below may stand in backticks anywhere in
    // the text.
    const std::string cell = "| `" + std::string(str(reason)) + "` |";
    EXPECT_NE(texts.find(cell), std::string::npos) << cell;
  }
  for (const auto& [code, name] : kCodeNames) {
    const std::string named = "`" + std::string(name) + "`";
    EXPECT_NE(texts.find(named), std::string::npos) << named;
  }
}

}  // namespace
}  // namespace trelmo
