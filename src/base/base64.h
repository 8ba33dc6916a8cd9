// Standard base64 (RFC 4648 alphabet with '+' and '/', '=' padding, no line breaks): the
// form payload bytes take inside `send` and `data`. Our own table-driven codec: the decoder
// is strict and several times faster than the strict decoders at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo {

// The length of the base64 text for `size` bytes (always padded to a multiple of 4).
constexpr std::size_t base64EncodedLength(std::size_t size) {
  return (size + 2) / 3 * 4;
}

// Appends the padded base64 text of `size` bytes at `data` to `out`, without line breaks.
void appendBase64(std::string& out, const std::uint8_t* data, std::size_t size);

// The padded base64 text of `size` bytes at `data`.
std::string encodeBase64(const std::uint8_t* data, std::size_t size);

// Decodes `text` strictly into `out` (replacing its contents). The text is valid only when
// its length is a multiple of 4, every character is in the alphabet, '=' appears only as
// one or two final padding characters, and the bits that padding leaves over are zero.
// Unpadded text, line breaks and whitespace are invalid. The empty text is valid and
// decodes to no bytes. On invalid text answers false; `out` is then unspecified.
bool decodeBase64Strict(std::string_view text, std::vector<std::uint8_t>& out);

// Whether decodeBase64Strict would accept `text`, without decoding it.
bool isStrictBase64(std::string_view text);

// Whether `c` is one of the 64 characters of the alphabet ('=' is not).
bool isBase64Char(char c);

// For decoding a text as it arrives: decodes whole quads from `text` (at most `maxQuads`),
// 3 bytes each to `dst`, and stops before the first quad that holds a character outside
// the alphabet ('=' included). Answers the number of quads decoded.
std::size_t decodeWholeQuads(const char* text, std::size_t maxQuads, std::uint8_t* dst);

// The bytes of one last quad with its padding ("xx==" or "xxx="), checked strictly as
// decodeBase64Strict does; answers how many bytes it holds (1 or 2), or 0 when it is not a
// valid padded quad.
std::size_t decodePaddedQuad(const char* quad, std::uint8_t* dst);

}  // namespace trelmo
