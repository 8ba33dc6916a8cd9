// The platform's own Bluetooth stack and main executor, where the build has them. The
// build file picks the implementation: macos/ on Apple, no_platform.cpp elsewhere.
#pragma once

#include <memory>

#include "bluetooth/bluetooth.h"
#include "host_link/executor.h"

namespace trelmo {

// The main executor that runs on the main thread and on which the platform stack
// delivers its callbacks. Its run() never returns.
class MainExecutor : public Executor {
 public:
  virtual void run() = 0;
};

// The platform's main executor (Linux: a mutex, a condition variable and a timer heap).
std::unique_ptr<MainExecutor> makeMainExecutor();

// The platform's Bluetooth stack, or null where the build has none.
std::unique_ptr<bt::BluetoothStack> makePlatformStack(Executor& executor);

}  // namespace trelmo
