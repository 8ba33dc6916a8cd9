// A stack and a device that pass every call through to another, so that a test can change
// one answer of the simulated stack and keep all the rest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluetooth/bluetooth.h"

namespace trelmo::testing {

// Each override is a single call on `inner_`, so a derived class replaces just the answers it
// wants changed. Calls the inner stack makes on itself do not come back through these overrides.
class ForwardingStack : public bt::BluetoothStack {
 public:
  // Keeps a reference and owns nothing, so `inner` must outlive this object and whatever still
  // calls it.
  explicit ForwardingStack(bt::BluetoothStack& inner) : inner_(inner) {}

  std::optional<bool> hostControllerPoweredOn() override {
    return inner_.hostControllerPoweredOn();
  }
  int authorization() override { return inner_.authorization(); }
  std::shared_ptr<bt::PermissionPrompt> requestPermission() override {
    return inner_.requestPermission();
  }
  // The inner stack receives the delegate itself, so what it reports to the delegate does not pass
  // through this class.
  std::shared_ptr<bt::DeviceInquiry> makeInquiry(std::weak_ptr<bt::InquiryDelegate> d) override {
    return inner_.makeInquiry(std::move(d));
  }
  // Hands out the inner stack's device unwrapped. To change a device's answers, override this and
  // wrap the result in a `ForwardingDevice`, after a null check; `pairedDevices` would still
  // return unwrapped devices.
  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    return inner_.deviceWithAddressString(address);
  }
  std::optional<std::vector<std::shared_ptr<bt::Device>>> pairedDevices() override {
    return inner_.pairedDevices();
  }
  std::optional<std::string> localizedComputerName() override {
    return inner_.localizedComputerName();
  }
  std::string_view backendName() const override { return inner_.backendName(); }

 protected:
  bt::BluetoothStack& inner_;
};

class ForwardingDevice : public bt::Device {
 public:
  // `inner` must not be null, since the methods dereference it unchecked.
  explicit ForwardingDevice(std::shared_ptr<bt::Device> inner) : inner_(std::move(inner)) {}

  std::optional<std::string> addressString() const override { return inner_->addressString(); }
  std::optional<std::string> name() const override { return inner_->name(); }
  std::uint32_t classOfDevice() const override { return inner_->classOfDevice(); }
  bool isPaired() const override { return inner_->isPaired(); }
  bool isConnected() const override { return inner_->isConnected(); }
  bt::IOReturn openConnection() override { return inner_->openConnection(); }
  void closeConnection() override { inner_->closeConnection(); }
  bt::IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override {
    return inner_->performSDPQuery(std::move(target));
  }
  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services() const override {
    return inner_->services();
  }
  // `channel` goes on by reference, so a channel the inner device assigns lands in the caller's
  // own pointer, apart from the returned status.
  bt::IOReturn openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                      std::uint8_t channelID,
                                      std::weak_ptr<bt::RfcommChannelDelegate> delegate) override {
    return inner_->openRFCOMMChannelAsync(channel, channelID, std::move(delegate));
  }
  bool respondsToRemove() const override { return inner_->respondsToRemove(); }
  void remove() override { inner_->remove(); }

 protected:
  // Shared ownership keeps the wrapped device alive as long as its wrapper.
  std::shared_ptr<bt::Device> inner_;
};

}  // namespace trelmo::testing
