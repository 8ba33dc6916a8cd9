// World files: strict JSON, one key per field of world.h (docs/sim-world.md), each read
// from one table per object. Unknown keys, repeated keys and wrong types are errors naming
// the path of the value, so a typo never falls back silently to a default.
#include <sys/stat.h>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "bluetooth/sim/address.h"
#include "bluetooth/sim/world.h"

namespace trelmo::sim {

namespace {

namespace json = boost::json;

constexpr double kMaxSeconds = kMaxWorldSeconds;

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

// How one key of an object is read into the value being built.
template <typename T>
using Read = std::function<void(const json::value&, const std::string& path, T& out)>;

template <typename T>
struct Field {
  std::string_view key;
  Read<T> read;
  bool required = false;
};

// Reads the object `value` by its table: each key of the object is looked up once and read
// by its entry (an unknown key is an error), and a required key that is absent is named.
// Fields the object leaves out keep the values of `out`.
template <typename T>
void readObject(const json::value& value, const std::string& path,
                const std::vector<Field<T>>& table, T& out) {
  const json::object* object = value.if_object();
  if (!object) fail(path, "expected an object");
  for (const auto& entry : *object) {
    const auto field = std::find_if(table.begin(), table.end(),
                                    [&](const Field<T>& f) { return f.key == entry.key(); });
    if (field == table.end()) fail(join(path, entry.key()), "unknown key");
    field->read(entry.value(), join(path, entry.key()), out);
  }
  for (const Field<T>& field : table) {
    if (field.required && !object->contains(field.key)) fail(join(path, field.key), "missing");
  }
}

bool readBoolean(const json::value& v, const std::string& path) {
  if (!v.is_bool()) fail(path, "expected true or false");
  return v.get_bool();
}

double readSeconds(const json::value& v, const std::string& path) {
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

std::int64_t readInteger(const json::value& v, const std::string& path, std::int64_t lo,
                         std::int64_t hi, std::string_view expected = {}) {
  // A fraction or exponent (1.0, 1e2) makes a double, and values beyond int64 a uint64:
  // neither is an integer in any range we accept.
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if (n >= lo && n <= hi) return n;
  }
  fail(path, expected.empty()
                 ? "expected an integer from " + std::to_string(lo) + " to " + std::to_string(hi)
                 : std::string(expected));
}

// An IOReturn: a signed 32-bit value, or its unsigned spelling (3758097084 for
// 0xE00002BC), which is how the platform's headers write them.
bt::IOReturn readStatus(const json::value& v, const std::string& path) {
  const auto n = readInteger(v, path, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::uint32_t>::max(),
                             "expected an integer status (-2147483648 to 4294967295)");
  return static_cast<bt::IOReturn>(static_cast<std::uint32_t>(n));
}

template <typename T>
Read<T> boolean(bool T::*member) {
  return [member](const json::value& v, const std::string& p, T& out) {
    out.*member = readBoolean(v, p);
  };
}

template <typename T>
Read<T> seconds(double T::*member) {
  return [member](const json::value& v, const std::string& p, T& out) {
    out.*member = readSeconds(v, p);
  };
}

template <typename T>
Read<T> optionalSeconds(std::optional<double> T::*member) {
  return [member](const json::value& v, const std::string& p, T& out) {
    out.*member = v.is_null() ? std::nullopt : std::optional<double>(readSeconds(v, p));
  };
}

template <typename T>
Read<T> status(bt::IOReturn T::*member) {
  return [member](const json::value& v, const std::string& p, T& out) {
    out.*member = readStatus(v, p);
  };
}

template <typename T, typename I>
Read<T> integer(I T::*member, std::int64_t lo, std::int64_t hi) {
  return [member, lo, hi](const json::value& v, const std::string& p, T& out) {
    out.*member = static_cast<I>(readInteger(v, p, lo, hi));
  };
}

template <typename T>
Read<T> optionalInteger(std::optional<int> T::*member, std::int64_t lo, std::int64_t hi) {
  return [member, lo, hi](const json::value& v, const std::string& p, T& out) {
    out.*member = v.is_null() ? std::nullopt
                              : std::optional<int>(static_cast<int>(readInteger(v, p, lo, hi)));
  };
}

template <typename T>
Read<T> optionalText(std::optional<std::string> T::*member) {
  return [member](const json::value& v, const std::string& p, T& out) {
    if (v.is_null()) {
      (out.*member).reset();
    } else if (const json::string* s = v.if_string()) {
      out.*member = std::string(*s);
    } else {
      fail(p, "expected a text or null");
    }
  };
}

template <typename T, typename E>
Read<T> choice(E T::*member, std::vector<std::pair<std::string_view, E>> names,
               std::string_view expected) {
  return [member, names = std::move(names), expected](const json::value& v, const std::string& p,
                                                      T& out) {
    if (const json::string* s = v.if_string()) {
      for (const auto& [name, value] : names) {
        if (name == std::string_view(*s)) {
          out.*member = value;
          return;
        }
      }
    }
    fail(p, expected);
  };
}

// An array whose elements are read one by one with `element(value, path)`.
template <typename T, typename E>
Read<T> arrayOf(std::vector<E> T::*member,
                std::function<E(const json::value&, const std::string&)> readOne) {
  return [member, readElement = std::move(readOne)](const json::value& v, const std::string& p,
                                                    T& out) {
    const json::array* items = v.if_array();
    if (!items) fail(p, "expected an array");
    (out.*member).reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      (out.*member).push_back(readElement((*items)[i], element(p, i)));
    }
  };
}

// An element read by its object table, starting from the defaults.
template <typename E>
std::function<E(const json::value&, const std::string&)> objectOf(
    const std::vector<Field<E>>& table) {
  return [&table](const json::value& v, const std::string& p) {
    E e;
    readObject(v, p, table, e);
    return e;
  };
}

const std::vector<Field<PowerChange>> kPowerChangeFields = {
    {"atSeconds", seconds(&PowerChange::atSeconds), true},
    {"on", boolean(&PowerChange::on), true},
};

// A free text for the reader of the file, on the world, the adapter and each device (a
// world made from a trace says there what the trace could not tell); the stack does not
// use it.
template <typename T>
Read<T> comment() {
  return [](const json::value& v, const std::string& p, T&) {
    if (!v.is_string()) fail(p, "expected a text");
  };
}

const std::vector<Field<AdapterSpec>> kAdapterFields = {
    {"comment", comment<AdapterSpec>()},
    {"controllerPresent", boolean(&AdapterSpec::controllerPresent)},
    {"poweredOn", boolean(&AdapterSpec::poweredOn)},
    {"powerChanges", arrayOf(&AdapterSpec::powerChanges, objectOf(kPowerChangeFields))},
    {"authorization", integer(&AdapterSpec::authorization, 0, 3)},
    {"promptAnswer", optionalInteger(&AdapterSpec::promptAnswer, 0, 3)},
    {"promptAnswerAfterSeconds", seconds(&AdapterSpec::promptAnswerAfterSeconds)},
    {"computerName", optionalText(&AdapterSpec::computerName)},
    {"inquiryCanBeMade", boolean(&AdapterSpec::inquiryCanBeMade)},
    {"inquiryStartStatus", status(&AdapterSpec::inquiryStartStatus)},
    {"inquiryHonoursLength", boolean(&AdapterSpec::inquiryHonoursLength)},
    {"reportsCompletionAfterStop", boolean(&AdapterSpec::reportsCompletionAfterStop)},
};

const std::vector<Field<RecordSpec>> kRecordFields = {
    {"name", optionalText(&RecordSpec::name)},
    {"rfcommChannel", optionalInteger(&RecordSpec::rfcommChannel, 1, 30)},
    {"serialPortClass", boolean(&RecordSpec::serialPortClass)},
};

const std::vector<Field<QuerySpec>> kQueryFields = {
    {"kind", choice<QuerySpec, QuerySpec::Kind>(&QuerySpec::kind,
                                                {{"answer", QuerySpec::Kind::Answer},
                                                 {"silent", QuerySpec::Kind::Silent},
                                                 {"fail", QuerySpec::Kind::Fail},
                                                 {"refuse", QuerySpec::Kind::Refuse}},
                                                "expected one of answer, silent, fail, refuse")},
    {"afterSeconds", seconds(&QuerySpec::afterSeconds)},
    {"status", status(&QuerySpec::status)},
    {"records", arrayOf(&QuerySpec::records, objectOf(kRecordFields))},
    {"noServicesList", boolean(&QuerySpec::noServicesList)},
};

const std::vector<Field<PageSpec>> kPageFields = {
    {"status", status(&PageSpec::status)},
    {"seconds", seconds(&PageSpec::seconds)},
};

const std::vector<Field<OpenSpec>> kOpenFields = {
    {"kind", choice<OpenSpec, OpenSpec::Kind>(&OpenSpec::kind,
                                              {{"open", OpenSpec::Kind::Open},
                                               {"fail", OpenSpec::Kind::Fail},
                                               {"refuse", OpenSpec::Kind::Refuse},
                                               {"silent", OpenSpec::Kind::Silent}},
                                              "expected one of open, fail, refuse, silent")},
    {"afterSeconds", seconds(&OpenSpec::afterSeconds)},
    {"status", status(&OpenSpec::status)},
};

// A scripted send as written: its bytes as UTF-8 text ("text") or as base64 ("base64"),
// never both.
struct SendFields {
  double atSeconds = 0;
  std::optional<std::vector<std::uint8_t>> text;
  std::optional<std::vector<std::uint8_t>> base64;
};

const std::vector<Field<SendFields>> kSendFields = {
    {"atSeconds", seconds(&SendFields::atSeconds)},
    {"text",
     [](const json::value& v, const std::string& p, SendFields& out) {
       const json::string* s = v.if_string();
       if (!s) fail(p, "expected a text");
       out.text.emplace(s->begin(), s->end());
     }},
    {"base64",
     [](const json::value& v, const std::string& p, SendFields& out) {
       const json::string* s = v.if_string();
       if (!s) fail(p, "expected a base64 text");
       std::vector<std::uint8_t> bytes;
       if (!decodeBase64Strict(std::string_view(*s), bytes)) {
         fail(p, "expected standard base64 (A-Z a-z 0-9 + /, '=' padding)");
       }
       out.base64 = std::move(bytes);
     }},
};

ScriptedSend readSend(const json::value& v, const std::string& p) {
  SendFields fields;
  readObject(v, p, kSendFields, fields);
  if (fields.text.has_value() == fields.base64.has_value()) {
    fail(p, "expected exactly one of text, base64");
  }
  return ScriptedSend{fields.atSeconds, std::move(fields.text ? *fields.text : *fields.base64)};
}

int readWriteIndex(const json::value& v, const std::string& p) {
  if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > std::numeric_limits<int>::max()) {
    fail(p, "expected a write index (0 or more)");
  }
  return static_cast<int>(v.get_int64());
}

const std::vector<Field<DeviceSpec>> kDeviceFields = {
    {"comment", comment<DeviceSpec>()},
    {"address",
     [](const json::value& v, const std::string& p, DeviceSpec& out) {
       const json::string* text = v.if_string();
       const auto normal = text ? normalizeAddress(*text) : std::nullopt;
       if (!normal) fail(p, "expected an address like a4-c1-38-0f-22-10");
       out.address = *normal;
     },
     true},
    {"name", optionalText(&DeviceSpec::name)},
    {"classOfDevice", integer(&DeviceSpec::classOfDevice, 0, 0xFFFFFF)},
    {"paired", boolean(&DeviceSpec::paired)},
    {"connected", boolean(&DeviceSpec::connected)},
    {"foundAfterSeconds", optionalSeconds(&DeviceSpec::foundAfterSeconds)},
    {"nameAfterSeconds", optionalSeconds(&DeviceSpec::nameAfterSeconds)},
    {"openConnectionStatus", status(&DeviceSpec::openConnectionStatus)},
    {"openConnectionSeconds", seconds(&DeviceSpec::openConnectionSeconds)},
    {"pages", arrayOf(&DeviceSpec::pages, objectOf(kPageFields))},
    {"disconnectSeconds", seconds(&DeviceSpec::disconnectSeconds)},
    {"queries", arrayOf(&DeviceSpec::queries, objectOf(kQueryFields))},
    {"rejectsStoredPairing", boolean(&DeviceSpec::rejectsStoredPairing)},
    {"stalePageStatus", status(&DeviceSpec::stalePageStatus)},
    {"pairsAgainAfterRemove", boolean(&DeviceSpec::pairsAgainAfterRemove)},
    {"staleOpenStatus", status(&DeviceSpec::staleOpenStatus)},
    {"offersRemove", boolean(&DeviceSpec::offersRemove)},
    {"removeUnpairs", boolean(&DeviceSpec::removeUnpairs)},
    {"opens", arrayOf(&DeviceSpec::opens, objectOf(kOpenFields))},
    {"closeConfirmedAfterSeconds", optionalSeconds(&DeviceSpec::closeConfirmedAfterSeconds)},
    {"mtu", integer(&DeviceSpec::mtu, 1, 65535)},
    {"app",
     choice<DeviceSpec, DeviceSpec::App>(
         &DeviceSpec::app, {{"echo", DeviceSpec::App::Echo}, {"silent", DeviceSpec::App::Silent}},
         "expected one of echo, silent")},
    {"echoAfterSeconds", seconds(&DeviceSpec::echoAfterSeconds)},
    {"sends", arrayOf<DeviceSpec, ScriptedSend>(&DeviceSpec::sends, readSend)},
    {"phoneClosesAfterSeconds", optionalSeconds(&DeviceSpec::phoneClosesAfterSeconds)},
    {"failingWrites", arrayOf<DeviceSpec, int>(&DeviceSpec::failingWrites, readWriteIndex)},
    {"writeFailStatus", status(&DeviceSpec::writeFailStatus)},
};

// The devices, each address once (compared in normal form, so "A4:C1:…" repeats
// "a4-c1-…"); checked as they are read, in one pass however many there are.
struct WorldFields {
  World world;
  std::unordered_map<std::string, std::size_t> indexOfAddress;
};

const std::vector<Field<WorldFields>> kWorldFields = {
    // A free text for the reader of the file; the stack does not use it.
    {"description",
     [](const json::value& v, const std::string& p, WorldFields&) {
       if (!v.is_string()) fail(p, "expected a text");
     }},
    {"comment", comment<WorldFields>()},
    {"adapter", [](const json::value& v, const std::string& p,
                   WorldFields& out) { readObject(v, p, kAdapterFields, out.world.adapter); }},
    {"devices",
     [](const json::value& v, const std::string& p, WorldFields& out) {
       const json::array* items = v.if_array();
       if (!items) fail(p, "expected an array");
       out.world.devices.reserve(items->size());
       out.indexOfAddress.reserve(items->size());
       for (std::size_t i = 0; i < items->size(); ++i) {
         const std::string path = element(p, i);
         DeviceSpec device;
         readObject((*items)[i], path, kDeviceFields, device);
         const auto [at, added] = out.indexOfAddress.emplace(device.address, i);
         if (!added) {
           fail(join(path, "address"), "repeats the address of " + element("devices", at->second));
         }
         out.world.devices.push_back(std::move(device));
       }
     }},
    {"unknownPageTimeoutSeconds",
     [](const json::value& v, const std::string& p, WorldFields& out) {
       out.world.unknownPageTimeoutSeconds = readSeconds(v, p);
     }},
};

World readWorld(const json::value& value) {
  WorldFields fields;
  readObject(value, "", kWorldFields, fields);
  return std::move(fields.world);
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

// The first key that an object of the document repeats, found in the text itself: the
// parser keeps only the last of two equal keys, so that the first value would be lost
// without a word. Answers the key's offset and its text. The text must be valid JSON.
std::optional<std::pair<std::size_t, std::string>> findRepeatedKey(std::string_view text) {
  // One frame per open object or array; an object's frame holds the keys seen so far.
  struct Frame {
    bool isObject;
    std::unordered_set<std::string> keys;
    bool expectKey;
  };
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      frames.push_back({true, {}, true});
    } else if (c == '[') {
      frames.push_back({false, {}, false});
    } else if (c == '}' || c == ']') {
      frames.pop_back();
    } else if (c == ',') {
      if (!frames.empty() && frames.back().isObject) frames.back().expectKey = true;
    } else if (c == '"') {
      const std::size_t start = i;
      for (++i; text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (frames.empty() || !frames.back().isObject || !frames.back().expectKey) continue;
      frames.back().expectKey = false;
      std::string_view raw = text.substr(start, i + 1 - start);
      // A key written with escapes is compared by what it says.
      std::string key = raw.find('\\') == std::string_view::npos
                            ? std::string(raw.substr(1, raw.size() - 2))
                            : std::string(json::parse(raw).as_string());
      if (!frames.back().keys.insert(key).second) return std::pair(start, std::move(key));
    }
  }
  return std::nullopt;
}

// Whether the bytes at `offset` begin a well-formed UTF-8 sequence.
bool startsValidUtf8(std::string_view text, std::size_t offset) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(offset);
  if (lead < 0x80) return true;
  std::size_t length;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (byte(offset + 1) < lo || byte(offset + 1) > hi) return false;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(offset + k) < 0x80 || byte(offset + k) > 0xBF) return false;
  }
  return true;
}

}  // namespace

WorldLoad parseWorld(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return {std::nullopt, "starts with a byte-order mark; save it as UTF-8 without one"};
  }
  json::parser parser;  // default options: no comments, no trailing commas, depth 32
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (ec) {
    // Bytes that are no UTF-8 (a file saved in another encoding) are named as such: the
    // parser calls them a syntax error.
    if (used < text.size() && !startsValidUtf8(text, used)) {
      return {std::nullopt, "not UTF-8 text at " + position(text, used)};
    }
    return {std::nullopt, "not valid JSON at " + position(text, used) + ": " + ec.message()};
  }
  if (const auto repeated = findRepeatedKey(text)) {
    return {std::nullopt, "the key \"" + repeated->second + "\" at " +
                              position(text, repeated->first) + " repeats a key of its object"};
  }
  try {
    return {readWorld(parser.release()), {}};
  } catch (const WorldError& e) {
    return {std::nullopt, e.text};
  }
}

WorldLoad loadWorldFile(const std::string& path) {
  // stat() rather than std::filesystem: Apple's libc++ offers the latter only from
  // macOS 10.15, and the program runs on older systems.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return {std::nullopt, "is a directory, not a world file"};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {std::nullopt, "cannot be opened"};
  // Read at most one byte past the bound, so that an endless source (/dev/zero) or a huge
  // file is refused without being held in memory.
  std::string content;
  std::vector<char> chunk(std::size_t{64} << 10);
  while (content.size() <= kMaxWorldFileBytes && in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    content.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return {std::nullopt, "cannot be read"};
  if (content.size() > kMaxWorldFileBytes) {
    return {std::nullopt, "larger than " + std::to_string(kMaxWorldFileBytes >> 20) +
                              " MiB: too large to be a world file"};
  }
  return parseWorld(content);
}

}  // namespace trelmo::sim
