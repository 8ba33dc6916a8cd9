// A simulated Bluetooth Classic stack that plays a World on the executor's clock. It
// never sleeps; a synchronous call that takes time holds the main thread through the
// executor, and every callback is posted to the executor, never made from inside the call
// that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/sim/world.h"

namespace trelmo::sim {

class SimStack final : public bt::BluetoothStack {
 public:
  SimStack(Executor& executor, World world);
  ~SimStack() override;

  // bt::BluetoothStack
  std::optional<bool> hostControllerPoweredOn() override;
  int authorization() override;
  std::shared_ptr<bt::PermissionPrompt> requestPermission() override;
  std::shared_ptr<bt::DeviceInquiry> makeInquiry(
      std::weak_ptr<bt::InquiryDelegate> delegate) override;
  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override;
  std::optional<std::vector<std::shared_ptr<bt::Device>>> pairedDevices() override;
  std::optional<std::string> localizedComputerName() override;
  std::string_view backendName() const override { return "sim"; }

  // What the bridge asked of the stack, one short line per call, in order, e.g.
  // "openConnection a4-c1-38-0f-22-10", "performSDPQuery …", "openRFCOMMChannelAsync … 3",
  // "closeChannel …", "closeConnection …", "remove …", "writeSync … 127",
  // "requestPermission", "inquiry start", "inquiry stop". Only the most recent
  // kRecordedCalls lines (at least) are kept, so a long run does not grow with them.
  static constexpr std::size_t kRecordedCalls = 4096;
  const std::vector<std::string>& calls() const;
  // The calls whose line begins with `prefix`.
  std::vector<std::string> callsStartingWith(std::string_view prefix) const;

  // The pieces written with writeSync to the device's channels, in order: the most recent
  // ones, as many as fit in kRecordedWriteBytes (always the last piece), so the record does
  // not grow with the bytes relayed.
  static constexpr std::size_t kRecordedWriteBytes = 1 << 20;
  std::vector<std::vector<std::uint8_t>> writes(std::string_view address) const;

  // Changes for tests, effective at once.
  void setPoweredOn(bool on);
  void setAuthorization(int value);
  // The phone sends `bytes` on its current open channel (delivered through the executor).
  void phoneSends(std::string_view address, std::vector<std::uint8_t> bytes);
  // The phone closes its current open channel (confirmed through the executor).
  void phoneClosesChannel(std::string_view address);
  // Whether the computer holds a pairing with the device now.
  bool isPaired(std::string_view address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelmo::sim
