// Windows builds: the Win32 stack, and the simulation on request.
#include "bluetooth/platform.h"
#include "bluetooth/windows/windows_stack.h"

namespace trelmo {

std::unique_ptr<bt::BluetoothStack> makePlatformStack(std::string_view name, Executor& executor) {
  if (name != "windows") return nullptr;
  return win::makeWindowsStack(executor, win::makeWin32Bluetooth(), win::threadPerCall());
}

std::string_view defaultStackName() {
  return "windows";
}

}  // namespace trelmo
