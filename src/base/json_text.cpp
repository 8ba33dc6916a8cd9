#include "base/json_text.h"

#include <array>

#include "base/utf8.h"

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

bool isPlainJsonText(std::string_view text) {
  for (const char c : text) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace trelmo
