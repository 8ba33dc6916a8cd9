/*
 * Converts address texts character by character; only bluezAddress checks its input, while
 * hostAddress and devicePath rewrite whatever they are given.
 */
#include "bluetooth/bluez/address.h"

#include <cctype>

namespace trelmo::bluez {
namespace {

constexpr std::size_t kGroups = 6;
// Two digits and a separator per group, less the one after the last: 6 * 3 - 1 = 17.
constexpr std::size_t kAddressChars = kGroups * 3 - 1;  // "AA:BB:CC:DD:EE:FF"

bool isHexDigit(char c) {
  // The cast matters where char is signed: a negative value other than EOF is undefined for
  // isxdigit.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<std::string> bluezAddress(std::string_view text) {
  if (text.size() != kAddressChars) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // With the length fixed at 17, separators fall at 2, 5, 8, 11 and 14.
    const bool separator = i % 3 == 2;
    char& c = out[i];
    if (separator) {
      if (c != ':' && c != '-') return std::nullopt;
      c = ':';
    } else {
      if (!isHexDigit(c)) return std::nullopt;
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string hostAddress(std::string_view bluezForm) {
  std::string out(bluezForm);
  for (char& c : out) {
    c = c == ':' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string devicePath(std::string_view adapterPath, std::string_view bluezForm) {
  std::string path(adapterPath);
  path += "/dev_";
  // Letter case passes through unchanged, so the caller supplies upper case.
  for (const char c : bluezForm) path.push_back(c == ':' ? '_' : c);
  return path;
}

}  // namespace trelmo::bluez
