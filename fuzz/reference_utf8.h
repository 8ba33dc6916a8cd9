// A second, deliberately plain UTF-8 decoder for the fuzz targets to check the host
// link's own against: it decodes code points one at a time and judges each by its value,
// where src/host_link/utf8.cpp works from a table of lead bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelmo::fuzz {

// The code point that starts at `s[i]` and its length, or length 0 when none does.
struct Decoded {
  std::uint32_t codePoint = 0;
  std::size_t length = 0;
};

inline Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return {};
  }
  if (i + length > s.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length]) return {};        // overlong
  if (cp >= 0xD800 && cp <= 0xDFFF) return {};  // surrogate
  if (cp > 0x10FFFF) return {};                 // beyond Unicode
  return {cp, length};
}

inline bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (d.length == 0) return false;
    i += d.length;
  }
  return true;
}

// Whether `prefix` (1 to 3 bytes) can still be completed into a well-formed sequence:
// tried by completing it with each possible tail and decoding.
inline bool canBeginSequence(std::string_view prefix) {
  const auto lead = static_cast<std::uint8_t>(prefix[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || prefix.size() >= length) return false;
  // The second byte decides every restriction; later bytes only need to be continuations.
  for (unsigned second = 0x80; second <= 0xBF; ++second) {
    std::string candidate(prefix);
    if (candidate.size() >= 2 && static_cast<std::uint8_t>(candidate[1]) != second) continue;
    candidate.resize(1);
    candidate.push_back(static_cast<char>(second));
    for (std::size_t k = 2; k < prefix.size(); ++k) candidate.push_back(prefix[k]);
    while (candidate.size() < length) candidate.push_back('\x80');
    if (decodeAt(candidate, 0).length == length) return true;
  }
  return false;
}

// Ill-formed parts replaced by U+FFFD, one per maximal subpart (Unicode 3.9, "U+FFFD
// substitution of maximal subparts"): the longest prefix that could still begin a
// well-formed sequence, or one byte.
inline std::string repairUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (d.length != 0) {
      out.append(s.substr(i, d.length));
      i += d.length;
      continue;
    }
    std::size_t subpart = 1;
    while (i + subpart < s.size() && subpart < 3 && canBeginSequence(s.substr(i, subpart + 1))) {
      ++subpart;
    }
    out.append("\xEF\xBF\xBD");
    i += subpart;
  }
  return out;
}

}  // namespace trelmo::fuzz
