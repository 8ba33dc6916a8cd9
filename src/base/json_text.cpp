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

namespace {

// How many bytes the literal of the character (or ill-formed part) at `text[i]` takes.
struct Unit {
  std::size_t in;
  std::size_t out;
};

Unit unitAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (kPlain[c]) return {1, 1};
  if (c < 0x80) {
    const bool short_ = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    return {1, short_ ? std::size_t{2} : std::size_t{6}};
  }
  if (const std::size_t n = utf8::sequenceLength(text, i); n != 0) return {n, n};
  return {utf8::maximalSubpart(text, i), utf8::kReplacement.size()};
}

}  // namespace

bool appendJsonStringWithin(std::string& out, std::string_view text, std::size_t maxBytes) {
  const std::size_t room = maxBytes < 2 ? 0 : maxBytes - 2;
  // No character takes more than six bytes in the literal.
  if (text.size() <= room / 6) {
    appendJsonString(out, text);
    return false;
  }
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < text.size()) {
    const Unit unit = unitAt(text, i);
    if (used + unit.out > room) break;
    used += unit.out;
    i += unit.in;
  }
  appendJsonString(out, text.substr(0, i));
  return i < text.size();
}

bool isPlainJsonText(std::string_view text) {
  for (const char c : text) {
    if (!kPlain[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void appendDecimal(std::string& out, std::int64_t value) {
  // Digits from the last, in a buffer long enough for the 19 digits and sign of any int64.
  char digits[20];
  char* first = digits + sizeof digits;
  // Worked in unsigned arithmetic, so the most negative value needs no special case.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--first = '-';
  out.append(first, digits + sizeof digits);
}

}  // namespace trelmo
