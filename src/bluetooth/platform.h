// The platform's own Bluetooth stack, where the build has one. The build file picks the
// implementation: macos/ on Apple, no_platform.cpp elsewhere.
#pragma once

#include <memory>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"

namespace trelmo {

// The platform's Bluetooth stack, or null where the build has none.
std::unique_ptr<bt::BluetoothStack> makePlatformStack(Executor& executor);

}  // namespace trelmo
