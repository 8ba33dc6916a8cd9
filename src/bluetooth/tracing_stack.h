// A Bluetooth stack that records every call the bridge makes and every callback it
// receives, with arguments and statuses, around any other stack (the simulated one or the
// platform's). It changes nothing the bridge sees: results pass through unchanged, and
// the same stack object always comes back as the same wrapper, so comparisons by identity
// still hold.
#pragma once

#include <memory>

#include "bluetooth/bluetooth.h"
#include "trace/tracer.h"

namespace trelmo::bt {

class TracingStack final : public BluetoothStack {
 public:
  // Records into `tracer`, which must outlive this stack and every object it hands out.
  TracingStack(std::unique_ptr<BluetoothStack> inner, trace::Tracer& tracer);
  ~TracingStack() override;

  std::optional<bool> hostControllerPoweredOn() override;
  int authorization() override;
  std::shared_ptr<PermissionPrompt> requestPermission() override;
  std::shared_ptr<DeviceInquiry> makeInquiry(std::weak_ptr<InquiryDelegate> delegate) override;
  std::shared_ptr<Device> deviceWithAddressString(std::string_view address) override;
  std::optional<std::vector<std::shared_ptr<Device>>> pairedDevices() override;
  std::optional<std::string> localizedComputerName() override;
  std::string_view backendName() const override;

  // The stack underneath, for tests that steer it.
  BluetoothStack& inner() { return *inner_; }

  struct Shared;

 private:
  std::unique_ptr<BluetoothStack> inner_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace trelmo::bt
