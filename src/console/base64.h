// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks) for the console's own use:
// bytes typed by the user go out in `send`, and `data` from the bridge comes back in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::console {

std::string encodeBase64(const std::vector<std::uint8_t>& bytes);

// The bytes of a padded base64 text, or nothing when the text is not valid base64.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace trelmo::console
