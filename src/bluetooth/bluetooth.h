// Our own plain C++ view of the Bluetooth Classic host: exactly the operations and
// callbacks the bridge uses, and nothing platform-specific. Backends live in sibling
// folders (sim/, macos/, windows/).
//
// Objects are compared by identity (the same shared object), never by value. Every call
// is made on the main thread, and every callback arrives on the main executor, never
// from inside the call that caused it. Delegates are held weakly: a backend calls a
// delegate only while its owner is alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::bt {

// A platform status (IOReturn): 0 is success.
using IOReturn = std::int32_t;
inline constexpr IOReturn kSuccess = 0;

class Device;
class DeviceInquiry;
class RfcommChannel;

// Callbacks of a device inquiry.
class InquiryDelegate {
 public:
  virtual ~InquiryDelegate() = default;
  // A device was found (or found again). Either argument may be null.
  virtual void deviceInquiryDeviceFound(const std::shared_ptr<DeviceInquiry>& inquiry,
                                        const std::shared_ptr<Device>& device) = 0;
  // The stack learnt the name of a device it found without one (name updates switched on
  // with setUpdateNewDeviceNames). `devicesRemaining`: names still being asked for. Either
  // pointer may be null.
  virtual void deviceInquiryDeviceNameUpdated(const std::shared_ptr<DeviceInquiry>& inquiry,
                                              const std::shared_ptr<Device>& device,
                                              std::uint32_t devicesRemaining) = 0;
  // The inquiry ended: completed, failed or aborted. `inquiry` may be null.
  virtual void deviceInquiryComplete(const std::shared_ptr<DeviceInquiry>& inquiry, IOReturn error,
                                     bool aborted) = 0;
};

// The target of an SDP query.
class SdpQueryTarget {
 public:
  virtual ~SdpQueryTarget() = default;
  // The query on `device` (may be null) ended with `status`.
  virtual void sdpQueryComplete(const std::shared_ptr<Device>& device, IOReturn status) = 0;
};

// Callbacks of an RFCOMM channel.
class RfcommChannelDelegate {
 public:
  virtual ~RfcommChannelDelegate() = default;
  // The asynchronous open of `channel` (may be null) finished with `status`.
  virtual void rfcommChannelOpenComplete(const std::shared_ptr<RfcommChannel>& channel,
                                         IOReturn status) = 0;
  // `length` bytes arrived on `channel`. `data` is valid only during the call and may be
  // null; `length` may be zero or negative.
  virtual void rfcommChannelData(const std::shared_ptr<RfcommChannel>& channel, const void* data,
                                 std::int64_t length) = 0;
  // `channel` (may be null) has closed, whether we asked for it or the phone did.
  virtual void rfcommChannelClosed(const std::shared_ptr<RfcommChannel>& channel) = 0;
};

// A Bluetooth Classic device inquiry. It may run past its length: nothing may depend on
// the stack ending it by itself.
class DeviceInquiry {
 public:
  virtual ~DeviceInquiry() = default;
  virtual void setInquiryLength(std::uint8_t seconds) = 0;
  virtual void setUpdateNewDeviceNames(bool update) = 0;
  // Starts the inquiry; results arrive through the delegate.
  virtual IOReturn start() = 0;
  // Stops the inquiry; the stack may or may not report its completion afterwards.
  virtual void stop() = 0;
};

// One SDP service record of a device.
class ServiceRecord {
 public:
  virtual ~ServiceRecord() = default;
  // The RFCOMM channel the record offers: kSuccess and `channelID` set, or a non-zero
  // status when the record offers none.
  virtual IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const = 0;
  // The service name, or nullopt when the record has none.
  virtual std::optional<std::string> getServiceName() const = 0;
  // Whether the record lists any of these 16-bit service class UUIDs.
  virtual bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const = 0;
};

// An RFCOMM channel to a device.
class RfcommChannel {
 public:
  virtual ~RfcommChannel() = default;
  // Asks for the channel to close; rfcommChannelClosed confirms it later (or never).
  virtual void closeChannel() = 0;
  virtual std::uint16_t getMTU() const = 0;
  // Writes one piece synchronously, holding the main thread until done.
  virtual IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) = 0;
};

// A remote Bluetooth Classic device.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::optional<std::string> addressString() const = 0;
  virtual std::optional<std::string> name() const = 0;
  // The 24-bit class of device.
  virtual std::uint32_t classOfDevice() const = 0;
  virtual bool isPaired() const = 0;
  // Whether a baseband (ACL) connection to the device is up.
  virtual bool isConnected() const = 0;
  // Pages the device synchronously, holding the main thread until the page ends.
  virtual IOReturn openConnection() = 0;
  virtual void closeConnection() = 0;
  // Starts an SDP query; kSuccess means started, and target->sdpQueryComplete follows.
  virtual IOReturn performSDPQuery(std::weak_ptr<SdpQueryTarget> target) = 0;
  // The records of the latest query, or nullopt when the device has none. Elements are
  // never null.
  virtual std::optional<std::vector<std::shared_ptr<ServiceRecord>>> services() const = 0;
  // Requests an RFCOMM channel. On kSuccess `channel` holds the channel object at once
  // and rfcommChannelOpenComplete follows; on failure `channel` may be set or not.
  virtual IOReturn openRFCOMMChannelAsync(std::shared_ptr<RfcommChannel>& channel,
                                          std::uint8_t channelID,
                                          std::weak_ptr<RfcommChannelDelegate> delegate) = 0;
  // Whether the device object offers the undocumented "remove" (delete the stored pairing).
  virtual bool respondsToRemove() const = 0;
  // Deletes this computer's stored pairing with the device. Only after respondsToRemove().
  virtual void remove() = 0;
};

// The object that makes the system ask the user for Bluetooth permission; kept alive
// for as long as the prompt may matter.
class PermissionPrompt {
 public:
  virtual ~PermissionPrompt() = default;
};

// Authorisation values, as the platform reports them.
enum Authorization : int {
  kAuthorizationNotDetermined = 0,
  kAuthorizationRestricted = 1,
  kAuthorizationDenied = 2,
  kAuthorizationAllowed = 3,
};

// The host side: adapter, permission, inquiry, device lookup.
class BluetoothStack {
 public:
  virtual ~BluetoothStack() = default;
  // The default host controller's power: nullopt when there is no controller, true when
  // its power state is on.
  virtual std::optional<bool> hostControllerPoweredOn() = 0;
  // The Bluetooth authorisation value (see Authorization; others count as not allowed).
  virtual int authorization() = 0;
  // Makes the system ask the user for permission.
  virtual std::shared_ptr<PermissionPrompt> requestPermission() = 0;
  // A new inquiry reporting to `delegate`, or null when none could be made.
  virtual std::shared_ptr<DeviceInquiry> makeInquiry(std::weak_ptr<InquiryDelegate> delegate) = 0;
  // The device for a well-formed address text, or null for a malformed one.
  virtual std::shared_ptr<Device> deviceWithAddressString(std::string_view address) = 0;
  // The devices paired with this computer, or nullopt. Elements may be null.
  virtual std::optional<std::vector<std::shared_ptr<Device>>> pairedDevices() = 0;
  // The computer's localized name, or nullopt.
  virtual std::optional<std::string> localizedComputerName() = 0;
  // The name of the backend, for diagnostics ("sim" or "macos").
  virtual std::string_view backendName() const = 0;
};

}  // namespace trelmo::bt
