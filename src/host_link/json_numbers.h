// Numbers whose exponent is too long for the JSON parser. `1e99999999999999999999` is
// valid JSON (a number beyond any double), but the parser stops at it with "exponent
// overflow", which would drop the whole line. Such an exponent is shortened to one that
// keeps its meaning for a double: still infinite in size, or still zero.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelmo {

// The digits an exponent keeps at most; a double's range needs three.
inline constexpr std::size_t kMaxExponentDigits = 6;

// `json` with every exponent of more than kMaxExponentDigits significant digits, outside
// strings, replaced by the largest one of kMaxExponentDigits digits. Nothing when there
// is no such exponent.
std::optional<std::string> shortenLongExponents(std::string_view json);

}  // namespace trelmo
