// Events as compact JSON lines: `t` first, then the keys in the order they were added.
// Texts are written as UTF-8; control characters, quotes and backslashes are escaped;
// ill-formed UTF-8 becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/event.h"
#include "base/json_text.h"  // appendJsonString

namespace trelmo {

// Appends the event as one compact JSON object, without a line feed.
void appendEventJson(std::string& out, const Event& event);

// Appends the `data` event of `size` bytes, {"t":"data","b64":"<base64>"}, encoding the
// bytes straight into `out`: the same JSON as the event built with their text.
void appendDataEventJson(std::string& out, const std::uint8_t* bytes, std::size_t size);

// The event as one line: its JSON followed by a line feed.
std::string eventLine(const Event& event);

}  // namespace trelmo
