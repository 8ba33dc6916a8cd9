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

// For whole quads: each character's value already shifted to its place in the quad's 24
// bits, so a quad is four lookups and three ORs; a character outside the alphabet sets
// kQuadInvalid, which no valid quad has (1 KiB per table, all four in the L1 cache).
constexpr std::uint32_t kQuadInvalid = std::uint32_t{1} << 24;
constexpr std::array<std::uint32_t, 256> makeShiftedTable(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = kDecode[c] == kInvalid ? kQuadInvalid : std::uint32_t{kDecode[c]} << shift;
  return table;
}
constexpr std::array<std::uint32_t, 256> kQuad0 = makeShiftedTable(18);
constexpr std::array<std::uint32_t, 256> kQuad1 = makeShiftedTable(12);
constexpr std::array<std::uint32_t, 256> kQuad2 = makeShiftedTable(6);
constexpr std::array<std::uint32_t, 256> kQuad3 = makeShiftedTable(0);

inline std::uint32_t quadValue(const char* q) {
  return kQuad0[static_cast<unsigned char>(q[0])] | kQuad1[static_cast<unsigned char>(q[1])] |
         kQuad2[static_cast<unsigned char>(q[2])] | kQuad3[static_cast<unsigned char>(q[3])];
}

// Two characters for each 12 bits, so three bytes are encoded with two lookups (8 KiB).
constexpr std::array<char, 8192> makePairTable() {
  std::array<char, 8192> table{};
  for (int v = 0; v < 4096; ++v) {
    table[2 * v] = kAlphabet[v >> 6];
    table[2 * v + 1] = kAlphabet[v & 0x3F];
  }
  return table;
}
constexpr std::array<char, 8192> kPairs = makePairTable();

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
    const char* hi = &kPairs[2 * (v >> 12)];
    const char* lo = &kPairs[2 * (v & 0xFFF)];
    dst[0] = hi[0];
    dst[1] = hi[1];
    dst[2] = lo[0];
    dst[3] = lo[1];
    dst += 4;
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
    const std::uint32_t v = quadValue(src);
    if (v & kQuadInvalid) return false;
    if constexpr (kWrite) {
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
    const std::uint32_t v = quadValue(text);
    if (v & kQuadInvalid) break;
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
