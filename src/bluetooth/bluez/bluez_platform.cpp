// Linux builds with BlueZ: `bluez` is the platform stack; the default stays the simulation.
#include "bluetooth/bluez/bluez_stack.h"
#include "bluetooth/platform.h"

namespace trelmo {

std::unique_ptr<bt::BluetoothStack> makePlatformStack(std::string_view name, Executor& executor) {
  if (name != "bluez") return nullptr;
  return std::make_unique<bluez::BluezStack>(executor, bluez::makeKernelSockets());
}

std::string_view defaultStackName() {
  return "sim";
}

}  // namespace trelmo
