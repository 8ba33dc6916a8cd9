// The seam between the Windows backend and Win32: every Bluetooth call the backend makes,
// as a small interface of our own. win32_bluetooth_real.cpp implements it over bthprops and
// Winsock on Windows; tests put a fake in its place, since no test machine (and not wine)
// has a radio. Plain C++: no Windows header here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::win {

// A Bluetooth device address as Win32 holds it (BLUETOOTH_ADDRESS.ullLong): the six
// bytes in the low 48 bits, the first byte of the text form the highest.
using Address = std::uint64_t;

// What the system knows of a device.
struct DeviceInfo {
  Address address = 0;
  std::optional<std::string> name;  // UTF-8; none when the system has not learnt it
  std::uint32_t classOfDevice = 0;
  bool paired = false;     // authenticated
  bool connected = false;  // a baseband link is up
};

// A connected RFCOMM socket. Win32 error codes (WSAGetLastError) are its failures.
class RfcommConnection {
 public:
  virtual ~RfcommConnection() = default;
  // The channel's maximum frame size.
  virtual std::uint16_t mtu() const = 0;
  // Sends all of `data`, blocking; 0, or the Win32 error code.
  virtual int sendAll(const std::uint8_t* data, std::size_t length) = 0;
  // From now on every block received goes to `onData`, and the end of the connection
  // (the phone closed it, an error, or close()) to `onEnd`, once; both on a thread of the
  // implementation's own. Called once.
  virtual void startReceiving(std::function<void(std::string_view)> onData,
                              std::function<void()> onEnd) = 0;
  // Closes the socket; a receive under way ends (onEnd follows).
  virtual void close() = 0;
};

struct RfcommOpen {
  std::unique_ptr<RfcommConnection> connection;  // null on failure
  int error = 0;                                 // the Win32 error code on failure
};

// The radio as BluetoothFindFirstRadio and BluetoothIsConnectable see it.
struct Radio {
  bool connectable = false;  // the radio takes connections: it is on
};

class Win32Bluetooth {
 public:
  virtual ~Win32Bluetooth() = default;
  // The first local radio, or nothing when none is found or the search fails (wine fails
  // it; real Windows says ERROR_NO_MORE_ITEMS without a radio). Quick.
  virtual std::optional<Radio> findRadio() = 0;
  // A device inquiry of `timeoutMultiplier` units of 1.28 s (1 to 48), with the devices it
  // found and those already known that answered. Blocks for the inquiry's length; an empty
  // answer also when it failed.
  virtual std::vector<DeviceInfo> inquire(std::uint8_t timeoutMultiplier) = 0;
  // The paired (authenticated or remembered) devices. Quick.
  virtual std::vector<DeviceInfo> pairedDevices() = 0;
  // What the system knows of one device, or nothing. Quick.
  virtual std::optional<DeviceInfo> deviceInfo(Address address) = 0;
  // The device's raw SDP records (one string of bytes each), asking the device (blocking);
  // nothing with the Win32 error code in `error` when the query failed.
  virtual std::optional<std::vector<std::string>> sdpRecords(Address address, int& error) = 0;
  // Connects an RFCOMM socket to `channel` on the device. Blocks for the page and the open.
  virtual RfcommOpen connectRfcomm(Address address, std::uint8_t channel) = 0;
  // BluetoothRemoveDevice: deletes the stored pairing.
  virtual void removeDevice(Address address) = 0;
  // The computer's name, or nothing.
  virtual std::optional<std::string> computerName() = 0;
};

// The real implementation (Windows builds only).
std::shared_ptr<Win32Bluetooth> makeWin32Bluetooth();

// "a4-c1-38-0f-22-10", the form hosts see on every stack.
std::string addressText(Address address);
// The address of a text in that form or with colons, either case; nothing otherwise.
std::optional<Address> parseAddress(std::string_view text);

}  // namespace trelmo::win
