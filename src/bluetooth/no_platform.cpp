// Builds without a platform Bluetooth stack: the simulated stack is used instead.
#include "bluetooth/platform.h"

namespace trelmo {

std::unique_ptr<bt::BluetoothStack> makePlatformStack(Executor&) {
  return nullptr;
}

}  // namespace trelmo
