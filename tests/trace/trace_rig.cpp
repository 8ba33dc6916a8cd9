/*
 * Sends host commands to the bridge as JSON objects tagged with "t", and condenses a parsed trace
 * record to one line so that tests can compare sequences of records as plain strings. The
 * dispatcher gets the same name that stands in "t", since the table looks a command up by it.
 */
#include "trace_rig.h"

namespace trelmo::testing {
namespace json = boost::json;

namespace {

// A string comes back bare, where serialize would wrap it in quotes; other values take their JSON
// form, so 11 gives "11".
std::string value(const json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// An absent key adds nothing, so records with and without a "status" can share one list of keys.
void add(std::string& out, const json::object& r, const char* key) {
  if (const auto* v = r.if_contains(key)) out += std::string(" ") + key + "=" + value(*v);
}

}  // namespace

void HostCommands::connect(const std::string& address, bool autoReconnect) {
  dispatcher_.dispatch("connect", {{"t", "connect"}, {"addr", address}, {"auto", autoReconnect}});
}

void HostCommands::send(std::string_view base64) {
  dispatcher_.dispatch("send", {{"t", "send"}, {"b64", base64}});
}

// The object must hold a string under "t".
void HostCommands::command(const json::object& command) {
  dispatcher_.dispatch(std::string_view(command.at("t").as_string()), command);
}

void HostCommands::disconnect() {
  dispatcher_.dispatch("disconnect", {{"t", "disconnect"}});
}

std::string brief(const json::object& r) {
  const std::string k(r.at("k").as_string());
  std::string out = k;
  if (k == "call" || k == "callback") {
    out += " " + value(r.at("op"));
    for (const char* key : {"dev", "ch", "channel_id", "ret", "status"}) add(out, r, key);
  } else if (k == "timer") {
    out += " " + value(r.at("ev")) + " " + value(r.at("name"));
    add(out, r, "why");
  } else if (k == "event") {
    out += " " + value(r.at("e").as_object().at("t"));
  } else if (k == "cmd") {
    out += " " + value(r.at("t"));
  } else if (k == "epoch") {
    add(out, r, "ep");
    add(out, r, "cause");
  }
  return out;
}

}  // namespace trelmo::testing
