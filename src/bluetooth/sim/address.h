// Bluetooth device address texts as the simulated stack reads and prints them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelmo::sim {

// "A4:C1:38:0F:22:10", "a4-c1-38-0f-22-10" and mixtures of the two separators all give
// "a4-c1-38-0f-22-10"; anything else (wrong group count or width, other characters,
// surrounding spaces) gives nullopt.
std::optional<std::string> normalizeAddress(std::string_view text);

}  // namespace trelmo::sim
