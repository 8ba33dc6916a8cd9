// Linux's own Bluetooth stack. org.bluez on the system bus (through sdbus-c++, whose own
// thread posts every reply and signal to the main executor) gives the adapter and its
// power, the devices, the inquiry and the removal of a pairing; the page, the SDP query
// and the RFCOMM channel go through RadioSockets, the kernel's sockets in the program and
// socketpairs in tests.
#pragma once

#include <memory>
#include <string_view>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/bluez/radio_sockets.h"

namespace trelmo::bluez {

class BluezStack final : public bt::BluetoothStack {
 public:
  // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and reads org.bluez's
  // objects, waiting at most for one reply of the local daemon. Without a bus, without
  // org.bluez or without access to it, the stack has no controller (and access denied
  // reads as a denied permission) until org.bluez announces an adapter.
  BluezStack(Executor& executor, std::shared_ptr<RadioSockets> sockets);
  // Stops the bus's thread and waits for the workers of SDP queries and channels.
  ~BluezStack() override;

  // bt::BluetoothStack
  std::optional<bool> hostControllerPoweredOn() override;
  int authorization() override;
  std::shared_ptr<bt::PermissionPrompt> requestPermission() override;
  std::shared_ptr<bt::DeviceInquiry> makeInquiry(
      std::weak_ptr<bt::InquiryDelegate> delegate) override;
  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override;
  std::optional<std::vector<std::shared_ptr<bt::Device>>> pairedDevices() override;
  std::optional<std::string> localizedComputerName() override;
  std::string_view backendName() const override { return "bluez"; }

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace trelmo::bluez
