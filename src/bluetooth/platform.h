// The platform's own Bluetooth stacks, where the build has them. The build file picks the
// implementation: macos/ on Apple, bluez/ on Linux when it is built, no_platform.cpp
// elsewhere.
#pragma once

#include <memory>
#include <string_view>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"

namespace trelmo {

// The platform stack called `name` ("macos", "bluez", "windows"), or null when this
// build has no stack of that name.
std::unique_ptr<bt::BluetoothStack> makePlatformStack(std::string_view name, Executor& executor);

// The stack a run uses when neither its command line nor its environment names one:
// the platform's own on macOS and Windows, the simulation on Linux.
std::string_view defaultStackName();

}  // namespace trelmo
