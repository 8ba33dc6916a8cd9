// Events built from fuzzed texts, integers and booleans through eventLine(), read back
// with Boost.JSON. Checks that the line is one compact JSON object ending in a single
// line feed, valid UTF-8, without raw control characters and without \u escapes for
// anything but control characters; that `t` comes first and the keys follow in the order
// they were added; and that every value comes back: texts as their U+FFFD repair,
// integers and booleans exactly; and that a `data` event encoded straight from its bytes
// is the line of the event built with their text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/event.h"
#include "fuzz_check.h"
#include "host_link/event_writer.h"
#include "reference_utf8.h"

namespace {

using namespace trelmo;

// The keys the program uses, and room for fuzzed ones.
constexpr std::string_view kKeys[] = {"text",   "error", "reason", "recovered", "addr",   "name",
                                      "paired", "cod",   "ok",     "b64",       "backend"};

// Every "\u" escape in the line must stand for a control character (below U+0020).
bool escapesOnlyControls(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != '\\') continue;
    if (line[i + 1] == 'u') {
      if (i + 5 >= line.size()) return false;
      const std::string_view hex = line.substr(i + 2, 4);
      if (hex.substr(0, 2) != "00" || (hex[2] != '0' && hex[2] != '1')) return false;
    }
    ++i;  // skip the escaped character, so "\\u" is not taken for an escape
  }
  return true;
}

// No white space between tokens: every space lies inside a string.
bool isCompact(std::string_view json) {
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ') {
      return false;
    }
  }
  return !inString;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  std::deque<std::string> keyStore;  // keys are views; they must outlive the event
  Event event(in.ConsumeRandomLengthString(64));
  std::set<std::string> repairedKeys{"t"};
  while (in.remaining_bytes() > 0 && event.fields.size() < 16) {
    std::string_view key;
    if (in.ConsumeBool()) {
      key = kKeys[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kKeys) - 1)];
    } else {
      key = keyStore.emplace_back(in.ConsumeRandomLengthString(16));
    }
    // Keys are distinct in every event the program builds; after repair they must be too,
    // or the parsed object cannot be compared key by key.
    if (!repairedKeys.insert(fuzz::repairUtf8(key)).second) continue;
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        event.text(key, in.ConsumeRandomLengthString(256));
        break;
      case 1:
        event.integer(key, in.ConsumeIntegral<std::int64_t>());
        break;
      default:
        event.boolean(key, in.ConsumeBool());
        break;
    }
  }

  const std::string line = eventLine(event);

  CHECK(!line.empty() && line.back() == '\n', line);
  const std::string_view json(line.data(), line.size() - 1);
  for (const char c : json) CHECK(static_cast<unsigned char>(c) >= 0x20, line);  // LF included
  CHECK(fuzz::isValidUtf8(json), line);
  CHECK(escapesOnlyControls(json), line);

  boost::json::parse_options strict;  // no comments, no trailing commas, UTF-8 checked
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(json, ec, {}, strict);
  CHECK(!ec, line);
  CHECK(isCompact(json), line);
  const boost::json::object* object = parsed.if_object();
  CHECK(object != nullptr, line);
  CHECK(object->size() == event.fields.size() + 1, line);

  auto it = object->begin();
  CHECK(it->key() == "t", line);
  CHECK(it->value().is_string() && it->value().get_string() == fuzz::repairUtf8(event.type), line);
  for (const auto& [key, value] : event.fields) {
    ++it;
    CHECK(it->key() == fuzz::repairUtf8(key), line);
    const boost::json::value& got = it->value();
    if (const auto* text = std::get_if<std::string>(&value)) {
      CHECK(got.is_string() && got.get_string() == fuzz::repairUtf8(*text), line);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      CHECK(got.is_int64() && got.get_int64() == *number, line);
    } else {
      CHECK(got.is_bool() && got.get_bool() == std::get<bool>(value), line);
    }
  }

  // appendJsonString alone: the same text, quoted, after whatever is already there.
  std::string appended = "prefix";
  appendJsonString(appended, event.type);
  CHECK(appended.compare(0, 6, "prefix") == 0, appended);
  const boost::json::value text =
      boost::json::parse(std::string_view(appended).substr(6), ec, {}, strict);
  CHECK(!ec && text.is_string() && text.get_string() == fuzz::repairUtf8(event.type), appended);

  // A `data` event encoded straight into the line: the same JSON as the event built with
  // the bytes' text, after whatever is already there.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  std::string direct = "prefix";
  appendDataEventJson(direct, bytes, size);
  std::string built = "prefix";
  appendEventJson(built, Event("data").plainText("b64", encodeBase64(bytes, size)));
  CHECK(direct == built, direct);
  return 0;
}
