// Builds without a platform Bluetooth stack: only the simulated stack plays.
#include "bluetooth/platform.h"

namespace trelmo {

std::unique_ptr<bt::BluetoothStack> makePlatformStack(std::string_view, Executor&) {
  return nullptr;
}

std::string_view defaultStackName() {
  return "sim";
}

}  // namespace trelmo
