// A Win32Bluetooth fake: a radio and phones that the test describes, every call recorded.
// Blocking calls answer at once; the stack still posts their results to the executor.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bluetooth/windows/win32_bluetooth.h"

namespace trelmo::testing {

// One open channel without a thread or socket: what the stack sends piles up in `sent`, and the
// test plays the phone by calling the stored callbacks on its own thread.
class FakeConnection final : public win::RfcommConnection {
 public:
  std::uint16_t mtu() const override { return 990; }
  // Takes everything at once and always answers 0. Successive sends run together: "ab" then "c"
  // leaves "abc".
  int sendAll(const std::uint8_t* data, std::size_t length) override {
    sent.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  void startReceiving(std::function<void(std::string_view)> data, std::function<void()> end) override {
    // Nothing is delivered from here. phoneSends needs onData to be set, so the stack must have
    // called this first.
    onData = std::move(data);
    onEnd = std::move(end);
  }
  void close() override {
    closed = true;
    // onEnd is emptied before it runs, so the end is reported at most once, even if the handler
    // calls close again or the phone has already closed.
    if (onEnd) std::exchange(onEnd, nullptr)();
  }
  // The phone's side: bytes arrive; the phone closes.
  void phoneSends(std::string_view bytes) { onData(bytes); }
  // Needs an onEnd that has not run yet, since calling an empty std::function throws. `closed`
  // stays false, which tells the phone's close from the stack's.
  void phoneCloses() { std::exchange(onEnd, nullptr)(); }

  std::string sent;
  bool closed = false;
  std::function<void(std::string_view)> onData;
  std::function<void()> onEnd;
};

// The test sets radio, inRange, records and refusal, then reads `calls` for the order of requests.
// findRadio, deviceInfo and computerName leave no entry there.
class FakeWin32 final : public win::Win32Bluetooth {
 public:
  std::optional<win::Radio> findRadio() override { return radio; }
  std::vector<win::DeviceInfo> inquire(std::uint8_t multiplier) override {
    // The multiplier is written as a number, so 4 gives "inquire 4".
    calls.push_back("inquire " + std::to_string(multiplier));
    return inRange;
  }
  std::vector<win::DeviceInfo> pairedDevices() override {
    calls.push_back("paired");
    std::vector<win::DeviceInfo> out;
    for (const auto& d : inRange) {
      if (d.paired) out.push_back(d);
    }
    return out;
  }
  std::optional<win::DeviceInfo> deviceInfo(win::Address address) override {
    for (const auto& d : inRange) {
      if (d.address == address) return d;
    }
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> sdpRecords(win::Address address, int& error) override {
    calls.push_back("sdp " + win::addressText(address));
    const auto it = records.find(address);
    // An address without an entry fails; one with an empty list succeeds with no records.
    if (it == records.end()) {
      error = 10060;  // WSAETIMEDOUT
      return std::nullopt;
    }
    return it->second;
  }
  win::RfcommOpen connectRfcomm(win::Address address, std::uint8_t channel) override {
    calls.push_back("connect " + win::addressText(address) + " " + std::to_string(channel));
    win::RfcommOpen open;
    // The attempt is already in `calls`, so refused connects can be counted too.
    if (refusal) {
      open.error = *refusal;
      return open;
    }
    auto connection = std::make_unique<FakeConnection>();
    // The raw pointer is taken before ownership moves to the caller, and is valid only while that
    // owner keeps the connection.
    connections.push_back(connection.get());
    open.connection = std::move(connection);
    return open;
  }
  void removeDevice(win::Address address) override {
    // Only recorded: the device stays in inRange, and pairedDevices still lists it if it is marked
    // paired.
    calls.push_back("remove " + win::addressText(address));
  }
  std::optional<std::string> computerName() override { return "DESKTOP-TEST"; }

  std::optional<win::Radio> radio = win::Radio{true};
  std::vector<win::DeviceInfo> inRange;
  std::map<win::Address, std::vector<std::string>> records;
  std::optional<int> refusal;  // every RFCOMM connect fails with this code
  std::vector<std::string> calls;
  std::vector<FakeConnection*> connections;  // owned by the stack's channels
};

}  // namespace trelmo::testing
