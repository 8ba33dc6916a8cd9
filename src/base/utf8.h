// UTF-8 checks and repair: for texts that cross the host link and for every JSON text we
// write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelmo::utf8 {

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (1 to 4), or 0 when
// the bytes there do not start one (overlong forms, surrogates and values above U+10FFFF
// are not well-formed).
std::size_t sequenceLength(std::string_view s, std::size_t i);

// The number of bytes to replace by one U+FFFD when no well-formed sequence starts at
// `s[i]`: the longest prefix that could still have begun a valid sequence, at least 1
// (the "maximal subpart" practice of the Unicode standard).
std::size_t maximalSubpart(std::string_view s, std::size_t i);

bool isValid(std::string_view s);

// Appends `s` to `out` with each ill-formed part replaced by U+FFFD.
void appendRepaired(std::string& out, std::string_view s);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace trelmo::utf8
