// Device addresses between BlueZ's form ("A4:C1:38:0F:22:10") and the one hosts see on
// every stack ("a4-c1-38-0f-22-10").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelmo::bluez {

// BlueZ's form of an address a host gave in either form (colons or dashes, any case,
// mixed separators included); nullopt for anything else (wrong group count or width,
// other characters, surrounding spaces).
std::optional<std::string> bluezAddress(std::string_view text);

// The hosts' form of an address BlueZ gave: lower case, dashes.
std::string hostAddress(std::string_view bluezForm);

// The D-Bus object path of a device under `adapterPath`: "/org/bluez/hci0/dev_A4_C1_...".
std::string devicePath(std::string_view adapterPath, std::string_view bluezForm);

}  // namespace trelmo::bluez
