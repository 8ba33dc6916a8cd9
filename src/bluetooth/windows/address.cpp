// Address texts of the Windows backend.
#include <cstdio>

#include "bluetooth/windows/win32_bluetooth.h"

namespace trelmo::win {

// The six bytes come out highest first, so 0xa4c1380f2210 gives "a4-c1-38-0f-22-10". The array
// holds those 17 characters and the terminator; bits above the low 48 are ignored.
std::string addressText(Address address) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x",
                static_cast<unsigned>((address >> 40) & 0xFF),
                static_cast<unsigned>((address >> 32) & 0xFF),
                static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF),
                static_cast<unsigned>((address >> 8) & 0xFF), static_cast<unsigned>(address & 0xFF));
  return text;
}

std::optional<Address> parseAddress(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  Address address = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Indexes 2, 5, 8, 11 and 14 are the separators; each is checked by itself, so a text may mix
    // dashes and colons.
    if (i % 3 == 2) {
      if (c != '-' && c != ':') return std::nullopt;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // Twelve digits of four bits fill exactly the low 48 bits.
    address = (address << 4) | static_cast<Address>(digit);
  }
  return address;
}

}  // namespace trelmo::win
