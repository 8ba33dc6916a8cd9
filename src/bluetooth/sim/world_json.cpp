// World files: strict JSON, one key per field of world.h (docs/sim-world.md). Unknown
// keys and wrong types are errors naming the path of the value, so a typo never falls
// back silently to a default.
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "bluetooth/sim/address.h"
#include "bluetooth/sim/world.h"

namespace trelmo::sim {

namespace {

namespace json = boost::json;

// Longest delay a world may name; keeps every time far inside the executor's clock range.
constexpr double kMaxSeconds = 1'000'000;

// The first thing wrong with a world document. Thrown inside this file only.
struct WorldError {
  std::string text;
};

[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw WorldError{(path.empty() ? std::string("world") : path) + ": " + std::string(what)};
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// Strict standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" style
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      if (k >= 4 - padding) {
        if (c != '=') return std::nullopt;
      } else if ((v = sextet(c)) < 0) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Bits below the last byte must be zero, so that each text has one meaning.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

// One JSON object of the document: checks its keys against the allowed ones at once and
// reads each field into the matching world.h field, which keeps its default when absent.
class Fields {
 public:
  Fields(const json::value& value, std::string path,
         std::initializer_list<std::string_view> allowed)
      : path_(std::move(path)) {
    object_ = value.if_object();
    if (!object_) fail(path_, "expected an object");
    for (const auto& entry : *object_) {
      bool known = false;
      for (std::string_view key : allowed) known = known || key == entry.key();
      if (!known) fail(join(path_, entry.key()), "unknown key");
    }
  }

  void boolean(std::string_view key, bool& out) const {
    if (const json::value* v = find(key)) {
      if (!v->is_bool()) fail(join(path_, key), "expected true or false");
      out = v->get_bool();
    }
  }

  void seconds(std::string_view key, double& out) const {
    if (const json::value* v = find(key)) out = readSeconds(*v, join(path_, key));
  }

  void optionalSeconds(std::string_view key, std::optional<double>& out) const {
    if (const json::value* v = find(key)) {
      out = v->is_null() ? std::nullopt : std::optional<double>(readSeconds(*v, join(path_, key)));
    }
  }

  // An IOReturn: a signed 32-bit value, or its unsigned spelling (3758097084 for
  // 0xE00002BC), which is how the platform's headers write them.
  void status(std::string_view key, bt::IOReturn& out) const {
    if (const json::value* v = find(key)) {
      const auto n = readInteger(*v, join(path_, key), std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::uint32_t>::max(),
                                 "expected an integer status (-2147483648 to 4294967295)");
      out = static_cast<bt::IOReturn>(static_cast<std::uint32_t>(n));
    }
  }

  template <typename T>
  void integer(std::string_view key, T& out, std::int64_t lo, std::int64_t hi) const {
    if (const json::value* v = find(key))
      out = static_cast<T>(readInteger(*v, join(path_, key), lo, hi));
  }

  void optionalInteger(std::string_view key, std::optional<int>& out, std::int64_t lo,
                       std::int64_t hi) const {
    if (const json::value* v = find(key)) {
      out = v->is_null()
                ? std::nullopt
                : std::optional<int>(static_cast<int>(readInteger(*v, join(path_, key), lo, hi)));
    }
  }

  void optionalText(std::string_view key, std::optional<std::string>& out) const {
    if (const json::value* v = find(key)) {
      if (v->is_null()) {
        out.reset();
      } else if (const json::string* s = v->if_string()) {
        out = std::string(*s);
      } else {
        fail(join(path_, key), "expected a text or null");
      }
    }
  }

  const json::value* find(std::string_view key) const { return object_->if_contains(key); }

  // Calls `each(value, path)` for every element of the array at `key`.
  template <typename F>
  void array(std::string_view key, F&& each) const {
    const json::value* v = find(key);
    if (!v) return;
    const std::string path = join(path_, key);
    const json::array* items = v->if_array();
    if (!items) fail(path, "expected an array");
    for (std::size_t i = 0; i < items->size(); ++i) each((*items)[i], element(path, i));
  }

  template <typename E>
  void choice(std::string_view key, E& out,
              std::initializer_list<std::pair<std::string_view, E>> names,
              std::string_view expected) const {
    const json::value* v = find(key);
    if (!v) return;
    const json::string* s = v->if_string();
    if (s) {
      for (const auto& [name, value] : names) {
        if (name == std::string_view(*s)) {
          out = value;
          return;
        }
      }
    }
    fail(join(path_, key), expected);
  }

 private:
  static double readSeconds(const json::value& v, const std::string& path) {
    double d = 0;
    if (v.is_int64()) {
      d = static_cast<double>(v.get_int64());
    } else if (v.is_uint64()) {
      d = static_cast<double>(v.get_uint64());
    } else if (v.is_double()) {
      d = v.get_double();
    } else {
      fail(path, "expected a number of seconds");
    }
    if (!std::isfinite(d) || d < 0 || d > kMaxSeconds) {
      fail(path, "expected a number of seconds from 0 to 1000000");
    }
    return d;
  }

  static std::int64_t readInteger(const json::value& v, const std::string& path, std::int64_t lo,
                                  std::int64_t hi, std::string_view expected = {}) {
    std::string message = expected.empty() ? "expected an integer from " + std::to_string(lo) +
                                                 " to " + std::to_string(hi)
                                           : std::string(expected);
    // A fraction or exponent (1.0, 1e2) makes a double, and values beyond int64 a
    // uint64: neither is an integer in any range we accept.
    if (v.is_int64()) {
      const std::int64_t n = v.get_int64();
      if (n >= lo && n <= hi) return n;
    }
    fail(path, message);
  }

  std::string path_;
  const json::object* object_ = nullptr;
};

// Bytes are written either as UTF-8 text ("text") or as base64 ("base64"), never both.
std::vector<std::uint8_t> readBytes(const std::string& path, const Fields& owner) {
  const json::value* text = owner.find("text");
  const json::value* base64 = owner.find("base64");
  if ((text == nullptr) == (base64 == nullptr)) fail(path, "expected exactly one of text, base64");
  if (text) {
    const json::string* s = text->if_string();
    if (!s) fail(join(path, "text"), "expected a text");
    return std::vector<std::uint8_t>(s->begin(), s->end());
  }
  const json::string* s = base64->if_string();
  if (!s) fail(join(path, "base64"), "expected a base64 text");
  auto bytes = decodeBase64(*s);
  if (!bytes) fail(join(path, "base64"), "expected standard base64 (A-Z a-z 0-9 + /, '=' padding)");
  return std::move(*bytes);
}

AdapterSpec readAdapter(const json::value& value, const std::string& path) {
  const Fields f(value, path,
                 {"controllerPresent", "poweredOn", "powerChanges", "authorization", "promptAnswer",
                  "promptAnswerAfterSeconds", "computerName", "inquiryCanBeMade",
                  "inquiryStartStatus", "inquiryHonoursLength", "reportsCompletionAfterStop"});
  AdapterSpec a;
  f.boolean("controllerPresent", a.controllerPresent);
  f.boolean("poweredOn", a.poweredOn);
  f.array("powerChanges", [&](const json::value& v, const std::string& p) {
    const Fields c(v, p, {"atSeconds", "on"});
    PowerChange change;
    if (!c.find("atSeconds")) fail(join(p, "atSeconds"), "missing");
    if (!c.find("on")) fail(join(p, "on"), "missing");
    c.seconds("atSeconds", change.atSeconds);
    c.boolean("on", change.on);
    a.powerChanges.push_back(change);
  });
  f.integer("authorization", a.authorization, 0, 3);
  f.optionalInteger("promptAnswer", a.promptAnswer, 0, 3);
  f.seconds("promptAnswerAfterSeconds", a.promptAnswerAfterSeconds);
  f.optionalText("computerName", a.computerName);
  f.boolean("inquiryCanBeMade", a.inquiryCanBeMade);
  f.status("inquiryStartStatus", a.inquiryStartStatus);
  f.boolean("inquiryHonoursLength", a.inquiryHonoursLength);
  f.boolean("reportsCompletionAfterStop", a.reportsCompletionAfterStop);
  return a;
}

QuerySpec readQuery(const json::value& value, const std::string& path) {
  const Fields f(value, path, {"kind", "afterSeconds", "status", "records", "noServicesList"});
  QuerySpec q;
  f.choice("kind", q.kind,
           {{"answer", QuerySpec::Kind::Answer},
            {"silent", QuerySpec::Kind::Silent},
            {"fail", QuerySpec::Kind::Fail},
            {"refuse", QuerySpec::Kind::Refuse}},
           "expected one of answer, silent, fail, refuse");
  f.seconds("afterSeconds", q.afterSeconds);
  f.status("status", q.status);
  f.array("records", [&](const json::value& v, const std::string& p) {
    const Fields r(v, p, {"name", "rfcommChannel", "serialPortClass"});
    RecordSpec record;
    r.optionalText("name", record.name);
    r.optionalInteger("rfcommChannel", record.rfcommChannel, 1, 30);
    r.boolean("serialPortClass", record.serialPortClass);
    q.records.push_back(std::move(record));
  });
  f.boolean("noServicesList", q.noServicesList);
  return q;
}

OpenSpec readOpen(const json::value& value, const std::string& path) {
  const Fields f(value, path, {"kind", "afterSeconds", "status"});
  OpenSpec o;
  f.choice("kind", o.kind,
           {{"open", OpenSpec::Kind::Open},
            {"fail", OpenSpec::Kind::Fail},
            {"refuse", OpenSpec::Kind::Refuse},
            {"silent", OpenSpec::Kind::Silent}},
           "expected one of open, fail, refuse, silent");
  f.seconds("afterSeconds", o.afterSeconds);
  f.status("status", o.status);
  return o;
}

DeviceSpec readDevice(const json::value& value, const std::string& path) {
  const Fields f(value, path,
                 {"address",
                  "name",
                  "classOfDevice",
                  "paired",
                  "connected",
                  "foundAfterSeconds",
                  "openConnectionStatus",
                  "openConnectionSeconds",
                  "disconnectSeconds",
                  "queries",
                  "rejectsStoredPairing",
                  "stalePageStatus",
                  "pairsAgainAfterRemove",
                  "staleOpenStatus",
                  "offersRemove",
                  "removeUnpairs",
                  "opens",
                  "closeConfirmedAfterSeconds",
                  "mtu",
                  "app",
                  "echoAfterSeconds",
                  "sends",
                  "phoneClosesAfterSeconds",
                  "failingWrites",
                  "writeFailStatus"});
  DeviceSpec d;
  const json::value* address = f.find("address");
  if (!address) fail(join(path, "address"), "missing");
  const json::string* text = address->if_string();
  const auto normal = text ? normalizeAddress(*text) : std::nullopt;
  if (!normal) fail(join(path, "address"), "expected an address like a4-c1-38-0f-22-10");
  d.address = *normal;
  f.optionalText("name", d.name);
  f.integer("classOfDevice", d.classOfDevice, 0, 0xFFFFFF);
  f.boolean("paired", d.paired);
  f.boolean("connected", d.connected);
  f.optionalSeconds("foundAfterSeconds", d.foundAfterSeconds);
  f.status("openConnectionStatus", d.openConnectionStatus);
  f.seconds("openConnectionSeconds", d.openConnectionSeconds);
  f.seconds("disconnectSeconds", d.disconnectSeconds);
  f.array("queries", [&](const json::value& v, const std::string& p) {
    d.queries.push_back(readQuery(v, p));
  });
  f.boolean("rejectsStoredPairing", d.rejectsStoredPairing);
  f.status("stalePageStatus", d.stalePageStatus);
  f.boolean("pairsAgainAfterRemove", d.pairsAgainAfterRemove);
  f.status("staleOpenStatus", d.staleOpenStatus);
  f.boolean("offersRemove", d.offersRemove);
  f.boolean("removeUnpairs", d.removeUnpairs);
  f.array("opens",
          [&](const json::value& v, const std::string& p) { d.opens.push_back(readOpen(v, p)); });
  f.optionalSeconds("closeConfirmedAfterSeconds", d.closeConfirmedAfterSeconds);
  f.integer("mtu", d.mtu, 1, 65535);
  f.choice("app", d.app, {{"echo", DeviceSpec::App::Echo}, {"silent", DeviceSpec::App::Silent}},
           "expected one of echo, silent");
  f.seconds("echoAfterSeconds", d.echoAfterSeconds);
  f.array("sends", [&](const json::value& v, const std::string& p) {
    const Fields s(v, p, {"atSeconds", "text", "base64"});
    ScriptedSend send;
    s.seconds("atSeconds", send.atSeconds);
    send.bytes = readBytes(p, s);
    d.sends.push_back(std::move(send));
  });
  f.optionalSeconds("phoneClosesAfterSeconds", d.phoneClosesAfterSeconds);
  f.array("failingWrites", [&](const json::value& v, const std::string& p) {
    if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > std::numeric_limits<int>::max()) {
      fail(p, "expected a write index (0 or more)");
    }
    d.failingWrites.push_back(static_cast<int>(v.get_int64()));
  });
  f.status("writeFailStatus", d.writeFailStatus);
  return d;
}

World readWorld(const json::value& value) {
  const Fields top(value, "", {"description", "adapter", "devices", "unknownPageTimeoutSeconds"});
  // A free text for the reader of the file; the stack does not use it.
  if (const json::value* d = top.find("description"); d && !d->is_string()) {
    fail("description", "expected a text");
  }
  World w;
  if (const json::value* a = top.find("adapter")) w.adapter = readAdapter(*a, "adapter");
  top.array("devices", [&](const json::value& v, const std::string& p) {
    DeviceSpec device = readDevice(v, p);
    for (std::size_t i = 0; i < w.devices.size(); ++i) {
      if (w.devices[i].address == device.address) {
        fail(join(p, "address"), "repeats the address of " + element("devices", i));
      }
    }
    w.devices.push_back(std::move(device));
  });
  top.seconds("unknownPageTimeoutSeconds", w.unknownPageTimeoutSeconds);
  return w;
}

// "line L, column C" of the byte at `offset`, both counted from 1.
std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

WorldLoad parseWorld(std::string_view text) {
  json::parser parser;  // default options: no comments, no trailing commas, depth 32
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) return {std::nullopt, "not valid JSON at " + position(text, used) + ": " + ec.message()};
  try {
    return {readWorld(parser.release()), {}};
  } catch (const WorldError& e) {
    return {std::nullopt, e.text};
  }
}

WorldLoad loadWorldFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot be opened"};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {std::nullopt, "cannot be read"};
  return parseWorld(content.str());
}

}  // namespace trelmo::sim
