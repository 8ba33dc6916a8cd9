/*
 * Checks an address text in one pass and builds its lower-case, dashed spelling, the key under
 * which the simulated stack stores devices.
 */
#include "bluetooth/sim/address.h"

#include <cstddef>

namespace trelmo::sim {

namespace {

constexpr std::size_t kGroups = 6;
// Two hex digits per group and one separator between groups.
constexpr std::size_t kAddressLength = kGroups * 3 - 1;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char toLowerHex(char c) {
  return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string> normalizeAddress(std::string_view text) {
  // Also keeps `text[i]` below within bounds.
  if (text.size() != kAddressLength) return std::nullopt;
  std::string out(kAddressLength, '-');
  for (std::size_t i = 0; i < kAddressLength; ++i) {
    const char c = text[i];
    // Indices 2, 5, 8, 11 and 14 are separators; `out` already holds '-' there, so ':' needs no
    // rewriting.
    if (i % 3 == 2) {
      if (c != '-' && c != ':') return std::nullopt;
    } else {
      if (!isHexDigit(c)) return std::nullopt;
      out[i] = toLowerHex(c);
    }
  }
  return out;
}

}  // namespace trelmo::sim
