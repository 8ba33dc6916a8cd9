#include "base/base64.h"

#include <array>

namespace trelmo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each byte, or kInvalid for bytes outside the alphabet ('=' included:
// padding is handled apart, at the end of the text only).
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

inline std::uint8_t sextet(char c) {
  return kDecode[static_cast<unsigned char>(c)];
}

}  // namespace

void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t start = out.size();
  out.resize(start + base64EncodedLength(size));
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    *dst++ = kAlphabet[(v >> 18) & 0x3F];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = kAlphabet[(v >> 6) & 0x3F];
    *dst++ = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    *dst++ = kAlphabet[(v >> 18) & 0x3F];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = '=';
    *dst++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *dst++ = kAlphabet[(v >> 18) & 0x3F];
    *dst++ = kAlphabet[(v >> 12) & 0x3F];
    *dst++ = kAlphabet[(v >> 6) & 0x3F];
    *dst++ = '=';
  }
}

std::string encodeBase64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  appendBase64(out, data, size);
  return out;
}

namespace {

// The padding of a non-empty text whose length is a multiple of 4: only the last quad may
// carry it, "xx==" or "xxx=".
std::size_t paddingOf(std::string_view text) {
  const std::size_t n = text.size();
  if (text[n - 1] != '=') return 0;
  return text[n - 2] == '=' ? 2 : 1;
}

// Checks a non-empty text whose length is a multiple of 4, quad by quad, and with kWrite
// also writes its bytes to `dst` (room for size / 4 * 3, less its padding).
template <bool kWrite>
bool walkQuads(std::string_view text, std::size_t padding, std::uint8_t* dst) {
  const char* src = text.data();
  const std::size_t fullQuads = text.size() / 4 - (padding != 0 ? 1 : 0);
  for (std::size_t q = 0; q < fullQuads; ++q, src += 4) {
    const std::uint8_t a = sextet(src[0]), b = sextet(src[1]), c = sextet(src[2]),
                       d = sextet(src[3]);
    // kInvalid has bits above the low six; one test covers all four.
    if ((a | b | c | d) & 0xC0) return false;
    if constexpr (kWrite) {
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                              (std::uint32_t{c} << 6) | std::uint32_t{d};
      *dst++ = static_cast<std::uint8_t>(v >> 16);
      *dst++ = static_cast<std::uint8_t>(v >> 8);
      *dst++ = static_cast<std::uint8_t>(v);
    }
  }
  if (padding == 0) return true;

  const std::uint8_t a = sextet(src[0]), b = sextet(src[1]);
  if ((a | b) & 0xC0) return false;
  if (padding == 2) {
    // Four bits of b are left over; they must be zero.
    if (b & 0x0F) return false;
    if constexpr (kWrite) *dst = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    return true;
  }
  const std::uint8_t c = sextet(src[2]);
  if (c & 0xC0) return false;
  // Two bits of c are left over; they must be zero.
  if (c & 0x03) return false;
  if constexpr (kWrite) {
    dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    dst[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
  }
  return true;
}

}  // namespace

bool decodeBase64Strict(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  const std::size_t padding = paddingOf(text);
  out.resize(text.size() / 4 * 3);
  if (!walkQuads<true>(text, padding, out.data())) return false;
  out.resize(out.size() - padding);
  return true;
}

bool isBase64Char(char c) {
  return sextet(c) != kInvalid;
}

std::size_t decodeWholeQuads(const char* text, std::size_t maxQuads, std::uint8_t* dst) {
  std::size_t q = 0;
  for (; q < maxQuads; ++q, text += 4) {
    const std::uint8_t a = sextet(text[0]), b = sextet(text[1]), c = sextet(text[2]),
                       d = sextet(text[3]);
    if ((a | b | c | d) & 0xC0) break;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    *dst++ = static_cast<std::uint8_t>(v >> 16);
    *dst++ = static_cast<std::uint8_t>(v >> 8);
    *dst++ = static_cast<std::uint8_t>(v);
  }
  return q;
}

std::size_t decodePaddedQuad(const char* quad, std::uint8_t* dst) {
  if (quad[3] != '=') return 0;
  const std::size_t padding = quad[2] == '=' ? 2 : 1;
  if (!walkQuads<true>(std::string_view(quad, 4), padding, dst)) return 0;
  return 3 - padding;
}

bool isStrictBase64(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() % 4 != 0) return false;
  return walkQuads<false>(text, paddingOf(text), nullptr);
}

}  // namespace trelmo
