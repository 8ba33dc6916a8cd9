// The Windows Bluetooth stack: our bt::BluetoothStack over the Win32Bluetooth seam. Plain
// C++, built and tested on every platform against a fake seam; only the seam's real side
// (win32_bluetooth_real.cpp) is Windows code.
//
// Every blocking Win32 call (the inquiry, the SDP query, the RFCOMM connect, the socket's
// receives) runs off the main thread and posts its result to the main executor; the quick
// ones (the radio, the paired list, a device's stored information) are made on the main
// thread, as the bridge's gates need their answer at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/windows/win32_bluetooth.h"

namespace trelmo::win {

// Runs a blocking call away from the main thread. The process gives each call a thread
// of its own; tests run it at once, on the calling thread.
using BlockingRunner = std::function<void(std::function<void()>)>;
BlockingRunner threadPerCall();

// The statuses this stack answers with where Win32 gives no code of its own.
inline constexpr bt::IOReturn kStatusFailed = 31;          // ERROR_GEN_FAILURE
inline constexpr bt::IOReturn kStatusNoChannel = 1168;     // ERROR_NOT_FOUND
inline constexpr bt::IOReturn kStatusChannelNotOpen = 10057;  // WSAENOTCONN
// An inquiry without a radio (what BluetoothFindFirstRadio reports then), or with it off.
inline constexpr bt::IOReturn kStatusNoRadio = 259;   // ERROR_NO_MORE_ITEMS
inline constexpr bt::IOReturn kStatusRadioOff = 21;   // ERROR_NOT_READY

// Units of 1.28 s that cover `seconds` (at least 1, at most 48, the Win32 limits).
std::uint8_t inquiryMultiplierFor(std::uint8_t seconds);

std::unique_ptr<bt::BluetoothStack> makeWindowsStack(Executor& executor,
                                                     std::shared_ptr<Win32Bluetooth> api,
                                                     BlockingRunner run);

}  // namespace trelmo::win
