// Readings of platform values, kept out of the Objective-C++ files so they are tested
// everywhere.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "bluetooth/bluetooth.h"

namespace trelmo::macos {

// IOBluetooth's "on" power state of a host controller.
inline constexpr std::uint32_t kHostPowerStateOn = 0x01;

// The adapter's power: nullopt without a controller, else whether its state is "on".
inline std::optional<bool> poweredOnFrom(bool hasController, std::uint32_t powerState) {
  if (!hasController) return std::nullopt;
  return powerState == kHostPowerStateOn;
}

// The authorisation value to report. Systems before macOS 10.15 cannot say
// (`CBManager.authorization` is missing) and have no per-app Bluetooth permission, so
// access counts as allowed there.
inline int authorizationFrom(bool systemReportsIt, long value) {
  if (!systemReportsIt) return bt::kAuthorizationAllowed;
  // A value that does not fit must not wrap round into a known one.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return -1;
  }
  return static_cast<int>(value);
}

}  // namespace trelmo::macos
