// JSON string literals as we write them everywhere (events to the host, trace records):
// UTF-8 as it stands, quotes, backslashes and control characters escaped, ill-formed
// UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trelmo {

// Appends `text` as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// The same, but the literal takes at most `maxBytes` (its quotes included, so at least 2):
// a longer text is cut at a character, never inside one or inside an escape. Answers
// whether it was cut.
bool appendJsonStringWithin(std::string& out, std::string_view text, std::size_t maxBytes);

// Whether `text` is printable ASCII without a quote or a backslash, so that its literal is
// the text itself between quotes (base64, addresses, command names).
bool isPlainJsonText(std::string_view text);

// Appends `value` in decimal, as JSON writes an integer. (Our own: Apple's libc++ offers
// std::to_chars only from macOS 10.15, and the bridge runs from 10.13.)
void appendDecimal(std::string& out, std::int64_t value);

}  // namespace trelmo
