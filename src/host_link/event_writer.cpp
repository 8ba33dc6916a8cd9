#include "host_link/event_writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "host_link/utf8.h"

namespace trelmo {
namespace {

// Bytes that are copied as they are: printable ASCII except the quote and the backslash.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = true;
  plain['"'] = false;
  plain['\\'] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// Quotes, colon and comma around one key and its value, with room for a few escapes.
constexpr std::size_t kPerFieldOverhead = 8;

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

// What plainText promises: printable ASCII without a quote or a backslash.
[[maybe_unused]] bool needsNoEscape(std::string_view text) {
  for (const char c : text) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < size) {
    // A base64 payload is all plain bytes: this loop copies it in one append.
    while (i < size && kPlain[bytes[i]]) ++i;
    if (i == size) break;
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out.append(text.data() + runStart, i - runStart);
      appendEscapedAscii(out, c);
      runStart = ++i;
      continue;
    }
    if (const std::size_t n = utf8::sequenceLength(text, i); n != 0) {
      i += n;
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    out.append(utf8::kReplacement);
    i += utf8::maximalSubpart(text, i);
    runStart = i;
  }
  out.append(text.data() + runStart, size - runStart);
  out.push_back('"');
}

void appendEventJson(std::string& out, const Event& event) {
  out.append("{\"t\":");
  appendJsonString(out, event.type);
  std::uint64_t plain = event.plainFields;
  for (const auto& [key, value] : event.fields) {
    const bool isPlain = plain & 1;
    plain >>= 1;
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    std::visit(
        [&out, isPlain](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (isPlain) {
              assert(needsNoEscape(v));
              out.push_back('"');
              out.append(v);
              out.push_back('"');
            } else {
              appendJsonString(out, v);
            }
          } else if constexpr (std::is_same_v<V, bool>) {
            out.append(v ? "true" : "false");
          } else {
            char digits[24];
            const auto result = std::to_chars(digits, digits + sizeof digits, v);
            out.append(digits, result.ptr);
          }
        },
        value);
  }
  out.push_back('}');
}

std::string eventLine(const Event& event) {
  std::string line;
  line.reserve(estimatedSize(event));
  appendEventJson(line, event);
  line.push_back('\n');
  return line;
}

}  // namespace trelmo
