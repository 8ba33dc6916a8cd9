// The statuses the BlueZ stack reports through our interface: what a socket's errno says
// about a page or a channel open, as the HCI status the kernel made it from.
#pragma once

#include "bluetooth/bluetooth.h"

namespace trelmo::bluez {

// HCI statuses (Bluetooth Core, Vol 1, Part F) the kernel folds into errno values.
inline constexpr bt::IOReturn kHciPageTimeout = 0x04;
inline constexpr bt::IOReturn kHciAuthenticationFailure = 0x05;
inline constexpr bt::IOReturn kHciConnectionTimeout = 0x08;
inline constexpr bt::IOReturn kHciRejectedLimitedResources = 0x0d;
inline constexpr bt::IOReturn kHciRemoteUserTerminated = 0x13;

// Statuses of our own for what has no HCI status, in the platform's kIOReturn values so
// the bridge's notes print the same numbers on every stack.
inline constexpr bt::IOReturn kIOReturnError = -536870212;          // 0xE00002BC
inline constexpr bt::IOReturn kIOReturnNotReady = -536870184;       // 0xE00002D8
inline constexpr bt::IOReturn kIOReturnNotOpen = -536870195;        // 0xE00002CD
inline constexpr bt::IOReturn kIOReturnNotResponding = -536870185;  // 0xE00002D7

// The HCI status behind a kernel errno from connect() or SO_ERROR: EHOSTDOWN is a page
// timeout, EACCES a failed authentication, ECONNREFUSED a refusal (0x0d-0x0f),
// ETIMEDOUT a connection timeout (0x08, 0x10), ECONNRESET a termination (0x13-0x15);
// no local radio (EAFNOSUPPORT, ENODEV, ENETDOWN) is kIOReturnNotReady; 0 is success;
// anything else is kIOReturnError.
bt::IOReturn statusFromErrno(int error);

}  // namespace trelmo::bluez
