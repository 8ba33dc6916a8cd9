/*
 * Appends events as compact JSON to a string the caller owns, so one buffer can be reused or
 * gather several events. Ordinary events are walked field by field, while `data` events go from
 * raw bytes to text without an Event being built.
 */
#include "host_link/event_writer.h"

#include <cassert>
#include <cstdint>
#include <type_traits>

#include "base/base64.h"
#include "base/json_text.h"

namespace trelmo {
namespace {

// Quotes, colon and comma around one key and its value, with room for a few escapes.
constexpr std::size_t kPerFieldOverhead = 8;

// Only a reserve hint: escapes that lengthen a text are not counted and at worst cost a
// reallocation. 20 characters hold any 64-bit decimal, sign included.
std::size_t estimatedSize(const Event& event) {
  std::size_t size = 8 + event.type.size();
  for (const auto& [key, value] : event.fields) {
    size += key.size() + kPerFieldOverhead;
    if (const auto* text = std::get_if<std::string>(&value))
      size += text->size();
    else
      size += 20;
  }
  return size;
}

}  // namespace

void appendEventJson(std::string& out, const Event& event) {
  out.append("{\"t\":");
  appendJsonString(out, event.type);
  // Bit i of each mask belongs to field i, so both shift once per field, whatever its type:
  // plainFields 0b10 marks the second field alone. Fields past the 64th read 0 and are escaped.
  std::uint64_t plain = event.plainFields;
  std::uint64_t json = event.jsonFields;
  for (const auto& [key, value] : event.fields) {
    const bool isPlain = plain & 1;
    plain >>= 1;
    const bool isJson = json & 1;
    json >>= 1;
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    std::visit(
        [&out, isPlain, isJson](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            // Tested before isPlain, so a field with both bits set goes in verbatim, without
            // quotes.
            if (isJson) {
              out.append(v);
            } else if (isPlain) {
              assert(isPlainJsonText(v));  // what plainText promises
              out.push_back('"');
              out.append(v);
              out.push_back('"');
            } else {
              appendJsonString(out, v);
            }
          } else if constexpr (std::is_same_v<V, bool>) {
            out.append(v ? "true" : "false");
          } else {
            appendDecimal(out, v);
          }
        },
        value);
  }
  out.push_back('}');
}

void appendDataEventJson(std::string& out, const std::uint8_t* bytes, std::size_t size) {
  constexpr std::string_view kHead = R"({"t":"data","b64":")";
  constexpr std::string_view kTail = R"("})";
  // The extra byte is room for the line feed that HostOutput::emitWith adds.
  out.reserve(out.size() + kHead.size() + base64EncodedLength(size) + kTail.size() + 1);
  out.append(kHead);
  appendBase64(out, bytes, size);
  out.append(kTail);
}

std::string eventLine(const Event& event) {
  std::string line;
  line.reserve(estimatedSize(event));
  appendEventJson(line, event);
  line.push_back('\n');
  return line;
}

}  // namespace trelmo
