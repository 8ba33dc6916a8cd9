#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace trelmo::utf8 {
namespace {

std::uint8_t byteAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

bool isContinuation(std::uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// The allowed range of the second byte after lead byte `lead` (Unicode Table 3-7), and
// the sequence length; length 0 for a byte that never leads.
struct Lead {
  std::size_t length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
};

Lead leadInfo(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes from `i` match a valid sequence's prefix (at most lead.length).
std::size_t matchingPrefix(std::string_view s, std::size_t i, const Lead& lead) {
  if (lead.length == 0) return 0;
  if (lead.length == 1) return 1;
  std::size_t n = 1;
  if (i + 1 >= s.size()) return n;
  const std::uint8_t second = byteAt(s, i + 1);
  if (second < lead.secondLow || second > lead.secondHigh) return n;
  ++n;
  while (n < lead.length && i + n < s.size() && isContinuation(byteAt(s, i + n))) ++n;
  return n;
}

// The index of the first byte at or after `i` that is not ASCII, or s.size(). Eight bytes
// at a time: payload lines (base64 inside JSON) are all ASCII and long.
std::size_t skipAscii(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && byteAt(s, i) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const Lead lead = leadInfo(byteAt(s, i));
  const std::size_t n = matchingPrefix(s, i, lead);
  return n == lead.length ? n : 0;
}

std::size_t maximalSubpart(std::string_view s, std::size_t i) {
  const std::size_t n = matchingPrefix(s, i, leadInfo(byteAt(s, i)));
  return n == 0 ? 1 : n;
}

bool isValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (byteAt(s, i) < 0x80) {
      i = skipAscii(s, i);
      continue;
    }
    const std::size_t n = sequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void appendRepaired(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  std::size_t runStart = 0;
  while (i < s.size()) {
    if (byteAt(s, i) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(runStart, i - runStart));
    out.append(kReplacement);
    i += maximalSubpart(s, i);
    runStart = i;
  }
  out.append(s.substr(runStart));
}

}  // namespace trelmo::utf8
