// The world file as people write them: two-space indents, one key per line, seconds as
// plain decimals, and only the keys whose values differ from the defaults (plus the facts a
// reader looks for first: name, class, paired).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "replay/replay.h"

namespace trelmo::replay {

namespace json = boost::json;
using sim::DeviceSpec;
using sim::OpenSpec;
using sim::QuerySpec;

namespace {

// Seconds are held as doubles and written as decimals ("0.4", "5.0", "4.0600001" where
// 100 ns keep a time from being cut short); integers stay integers.
void writeNumber(std::string& out, const json::value& v) {
  // A double keeps its decimal point even when whole, so seconds read as seconds beside integers
  // such as status codes.
  if (v.is_double()) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.7f", v.get_double());
    // Zeros are then dropped from the end up to the one right after the point: 0.4 is printed as
    // "0.4000000" and cut to "0.4", and 5 goes from "5.0000000" to "5.0".
    std::string s = buffer;
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    out += s;
  } else if (v.is_int64()) {
    out += std::to_string(v.get_int64());
  } else {
    // write() rules out the other kinds before it calls writeNumber(), so an unsigned integer is
    // all that is left here.
    out += std::to_string(v.get_uint64());
  }
}

bool isScalar(const json::value& v) {
  return !v.is_object() && !v.is_array();
}

// The caller has already written the indent and the key, so a value starts where the text stands
// and indents only its own children and its closing bracket. At depth 1 the children get four
// spaces and the bracket two.
void write(std::string& out, const json::value& v, int depth) {
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 2, ' ');
  if (const json::object* o = v.if_object()) {
    // Without this case an empty object would spread over three lines.
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    // A Boost.JSON object keeps insertion order, so the order of the assignments in the builder
    // functions below is the order of keys in the file.
    for (const auto& [key, value] : *o) {
      if (!first) out += ",\n";
      first = false;
      out += indent;
      appendJsonString(out, std::string_view(key));
      out += ": ";
      write(out, value, depth + 1);
    }
    out += "\n" + closing + "}";
  } else if (const json::array* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    // Arrays of plain values stay on one line, as in [2, 5]; a single object or array among the
    // elements puts each element on its own line.
    const bool inline_ = std::all_of(a->begin(), a->end(), isScalar);
    out += inline_ ? "[" : "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += inline_ ? ", " : ",\n";
      if (!inline_) out += indent;
      write(out, (*a)[i], depth + 1);
    }
    out += inline_ ? "]" : "\n" + closing + "]";
  } else if (const json::string* s = v.if_string()) {
    appendJsonString(out, std::string_view(*s));
  } else if (v.is_bool()) {
    out += v.get_bool() ? "true" : "false";
  } else if (v.is_null()) {
    out += "null";
  } else {
    writeNumber(out, v);
  }
}

// An unset name is written as null, not left out, so that the file says outright that there is
// none.
json::value optionalText(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

json::value optionalSeconds(const std::optional<double>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// Bytes as readable text where they are printable UTF-8, else as base64.
json::object sendObject(const sim::ScriptedSend& send) {
  json::object o;
  o["atSeconds"] = send.atSeconds;
  const std::string_view bytes(reinterpret_cast<const char*>(send.bytes.data()), send.bytes.size());
  // Valid UTF-8 is not enough, because control bytes are valid too. "OK" with a line end stays
  // text, while a single 0x1B turns the whole send into base64.
  bool printable = utf8::isValid(bytes);
  for (const char c : bytes) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
    // below 0x20 and accented text would end up as base64.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\r' && c != '\t') printable = false;
  }
  // An empty send also goes to the base64 branch.
  if (printable && !bytes.empty()) {
    o["text"] = bytes;
  } else {
    o["base64"] = encodeBase64(send.bytes.data(), send.bytes.size());
  }
  return o;
}

json::object queryObject(const QuerySpec& q) {
  json::object o;
  const QuerySpec defaults;
  // Each kind writes only the keys that bear on it: silent has neither time nor status, refuse has
  // a status but no delay, and fail has both.
  switch (q.kind) {
    case QuerySpec::Kind::Answer:
      o["kind"] = "answer";
      break;
    case QuerySpec::Kind::Silent:
      o["kind"] = "silent";
      return o;
    case QuerySpec::Kind::Fail:
      o["kind"] = "fail";
      break;
    case QuerySpec::Kind::Refuse:
      o["kind"] = "refuse";
      o["status"] = q.status;
      return o;
  }
  o["afterSeconds"] = q.afterSeconds;
  if (q.kind == QuerySpec::Kind::Fail) {
    o["status"] = q.status;
    return o;
  }
  // This flag takes the place of the records: any in q.records are not written. An answer that
  // merely has no records gets "records": [] instead, so the two cases stay apart.
  if (q.noServicesList) {
    o["noServicesList"] = true;
    return o;
  }
  json::array records;
  for (const sim::RecordSpec& r : q.records) {
    json::object record;
    record["name"] = optionalText(r.name);
    record["rfcommChannel"] =
        r.rfcommChannel ? json::value(*r.rfcommChannel) : json::value(nullptr);
    if (r.serialPortClass) record["serialPortClass"] = true;
    records.push_back(std::move(record));
  }
  o["records"] = std::move(records);
  return o;
}

// The delay goes with open and fail, the status with fail and refuse; silent has nothing but its
// kind.
json::object openObject(const OpenSpec& open) {
  json::object o;
  switch (open.kind) {
    case OpenSpec::Kind::Open:
      o["kind"] = "open";
      o["afterSeconds"] = open.afterSeconds;
      break;
    case OpenSpec::Kind::Fail:
      o["kind"] = "fail";
      o["afterSeconds"] = open.afterSeconds;
      o["status"] = open.status;
      break;
    case OpenSpec::Kind::Refuse:
      o["kind"] = "refuse";
      o["status"] = open.status;
      break;
    case OpenSpec::Kind::Silent:
      o["kind"] = "silent";
      break;
  }
  return o;
}

json::object deviceObject(const DeviceSpec& d, const std::string& comment) {
  // A default-built spec is the measure for leaving keys out, so a changed default in DeviceSpec
  // also changes which keys are written.
  const DeviceSpec defaults;
  json::object o;
  o["address"] = d.address;
  if (!comment.empty()) o["comment"] = comment;
  o["name"] = optionalText(d.name);
  o["classOfDevice"] = d.classOfDevice;
  o["paired"] = d.paired;
  if (d.connected) o["connected"] = true;
  // The test is whether a time is set, not whether it is above zero, so 0 seconds is still
  // written.
  if (d.foundAfterSeconds) o["foundAfterSeconds"] = *d.foundAfterSeconds;
  if (d.nameAfterSeconds) o["nameAfterSeconds"] = *d.nameAfterSeconds;
  if (d.openConnectionStatus != defaults.openConnectionStatus)
    o["openConnectionStatus"] = d.openConnectionStatus;
  if (d.openConnectionSeconds != defaults.openConnectionSeconds)
    o["openConnectionSeconds"] = d.openConnectionSeconds;
  if (!d.pages.empty()) {
    json::array pages;
    for (const sim::PageSpec& p : d.pages)
      pages.push_back({{"status", p.status}, {"seconds", p.seconds}});
    o["pages"] = std::move(pages);
  }
  if (d.disconnectSeconds != defaults.disconnectSeconds)
    o["disconnectSeconds"] = d.disconnectSeconds;
  if (!d.queries.empty()) {
    json::array queries;
    for (const QuerySpec& q : d.queries) queries.push_back(queryObject(q));
    o["queries"] = std::move(queries);
  }
  // These two flags are tested directly and not against defaults, so a change of their default
  // needs a change here too.
  if (!d.offersRemove) o["offersRemove"] = false;
  if (!d.removeUnpairs) o["removeUnpairs"] = false;
  if (!d.opens.empty()) {
    json::array opens;
    for (const OpenSpec& open : d.opens) opens.push_back(openObject(open));
    o["opens"] = std::move(opens);
  }
  // Both sides are optionals: a value that is unset where the default is set differs from it and
  // is written as null.
  if (d.closeConfirmedAfterSeconds != defaults.closeConfirmedAfterSeconds)
    o["closeConfirmedAfterSeconds"] = optionalSeconds(d.closeConfirmedAfterSeconds);
  if (d.mtu != defaults.mtu) o["mtu"] = d.mtu;
  // Whatever is not Echo is written as "silent", so another kind of app would need its own branch.
  if (d.app != defaults.app) o["app"] = d.app == DeviceSpec::App::Echo ? "echo" : "silent";
  if (d.echoAfterSeconds != defaults.echoAfterSeconds) o["echoAfterSeconds"] = d.echoAfterSeconds;
  if (!d.sends.empty()) {
    json::array sends;
    for (const sim::ScriptedSend& s : d.sends) sends.push_back(sendObject(s));
    o["sends"] = std::move(sends);
  }
  if (d.phoneClosesAfterSeconds) o["phoneClosesAfterSeconds"] = *d.phoneClosesAfterSeconds;
  // The status is written along with the list even at its default value, and left out when no
  // write is set to fail.
  if (!d.failingWrites.empty()) {
    json::array failing;
    for (const int i : d.failingWrites) failing.push_back(i);
    o["failingWrites"] = std::move(failing);
    o["writeFailStatus"] = d.writeFailStatus;
  }
  return o;
}

json::object adapterObject(const sim::AdapterSpec& a, const std::string& comment) {
  const sim::AdapterSpec defaults;
  json::object o;
  if (!comment.empty()) o["comment"] = comment;
  if (!a.controllerPresent) o["controllerPresent"] = false;
  if (!a.poweredOn) o["poweredOn"] = false;
  if (!a.powerChanges.empty()) {
    json::array changes;
    for (const sim::PowerChange& c : a.powerChanges)
      changes.push_back({{"atSeconds", c.atSeconds}, {"on", c.on}});
    o["powerChanges"] = std::move(changes);
  }
  if (a.authorization != defaults.authorization) o["authorization"] = a.authorization;
  if (a.promptAnswer) o["promptAnswer"] = *a.promptAnswer;
  // The delay belongs to an answer, so without one it is left out even when it differs from the
  // default.
  if (a.promptAnswer && a.promptAnswerAfterSeconds != defaults.promptAnswerAfterSeconds)
    o["promptAnswerAfterSeconds"] = a.promptAnswerAfterSeconds;
  if (a.computerName != defaults.computerName) o["computerName"] = optionalText(a.computerName);
  if (!a.inquiryCanBeMade) o["inquiryCanBeMade"] = false;
  if (a.inquiryStartStatus != 0) o["inquiryStartStatus"] = a.inquiryStartStatus;
  if (!a.inquiryHonoursLength) o["inquiryHonoursLength"] = false;
  if (!a.reportsCompletionAfterStop) o["reportsCompletionAfterStop"] = false;
  return o;
}

}  // namespace

std::string worldFileText(const Replay& replay) {
  json::object world;
  world["description"] = replay.description;
  world["adapter"] = adapterObject(replay.world.adapter, replay.adapterComment);
  json::array devices;
  for (std::size_t i = 0; i < replay.world.devices.size(); ++i) {
    // A named string lets both arms of the choice below be const strings, so the comment is passed
    // by reference without a copy.
    const std::string none;
    // Comments are matched to devices by index, and the list may be shorter: with three devices
    // and one comment, the last two devices get none.
    devices.push_back(deviceObject(replay.world.devices[i], i < replay.deviceComments.size()
                                                                ? replay.deviceComments[i]
                                                                : none));
  }
  world["devices"] = std::move(devices);
  std::string out;
  write(out, world, 0);
  out += "\n";
  return out;
}

}  // namespace trelmo::replay
