// The one Bridge: all Bluetooth state of the process, driven by host commands and by the
// stack's callbacks, all on the main executor. Files by concern:
//   bridge.cpp            construction, the permission gate, the adapter-off report, timers
//   scan_pair.cpp         scan, stop-scan, the inquiry callbacks, pair
//   connect_query.cpp     connect and its gates, the service query, fresh re-query, disconnect
//   pairing_repair.cpp    removal of a stale pairing and the re-connect after it
//   channel_lifecycle.cpp opening the RFCOMM channel, its open-complete and closed callbacks
//   service_selection.cpp the SDP answer and the choice of the robot's channel
//   data_relay.cpp        send and the data callback
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel_open_flag.h"
#include "base/event.h"
#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "trace/tracer.h"

namespace trelmo {

// The `device` event for one device: its address, its name (the address when it has
// none), the paired flag, and the class of device unless it is 0.
Event deviceEvent(const bt::Device& device, const std::string& address, bool paired);

// A copy of the bridge's fields, for diagnostics and tests.
struct BridgeState {
  bool hasInquiry = false;
  bool hasPermissionPrompt = false;
  bool hasPendingConnect = false;
  bool channelOpened = false;
  std::optional<std::int32_t> baseConnectStatus;
  bool repairDone = false;
  bool attemptAuto = false;
  bool adapterWasOffDuringAttempt = false;
  std::size_t closingChannels = 0;
  bool hasOpenAfterClose = false;
  bool openRetried = false;
  std::int64_t sdpAttempt = 0;
  std::int64_t attemptEpoch = 0;
  bool scanFinished = false;
  bool hasChannel = false;
  std::optional<std::string> connectedAddress;
  std::optional<std::string> channelAddress;
};

// A kind of delayed work, by the name the trace gives it. The scan deadline belongs to no
// connection attempt; every other block does.
struct DelayedWork {
  std::string_view name;
  bool ofAttempt = true;
};

// One scheduled block as the trace knows it; id 0 when the bridge is not traced.
struct TimerTicket {
  std::int64_t id = 0;
  std::string_view name;
  std::optional<std::int64_t> epoch;
};

class Bridge final : public std::enable_shared_from_this<Bridge>,
                     public bt::InquiryDelegate,
                     public bt::SdpQueryTarget,
                     public bt::RfcommChannelDelegate {
 public:
  // The bridge must be owned by a shared_ptr: delayed work and the stack hold it weakly.
  // With a tracer, the bridge records its attempts and its delayed work there.
  static std::shared_ptr<Bridge> create(Executor& executor, bt::BluetoothStack& stack,
                                        EventSink& sink, ChannelOpenFlag& channelFlag,
                                        trace::Tracer* tracer = nullptr);

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // --- Host commands ---
  void scan(std::int64_t seconds);
  void stopScan();
  void pair(const std::string& address);
  // A connection attempt. `fromApp` is true for the host's command; the bridge's own
  // re-connects pass false and continue the host's attempt. `autoReconnect` is true when
  // the host reconnects on its own rather than on the user's request.
  void connect(const std::string& address, bool repairing, bool retried, bool fromApp,
               bool autoReconnect);
  void disconnect();
  void send(std::string_view base64);

  // --- Stack callbacks ---
  void deviceInquiryDeviceFound(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                const std::shared_ptr<bt::Device>& device) override;
  void deviceInquiryComplete(const std::shared_ptr<bt::DeviceInquiry>& inquiry, bt::IOReturn error,
                             bool aborted) override;
  void sdpQueryComplete(const std::shared_ptr<bt::Device>& device, bt::IOReturn status) override;
  void rfcommChannelOpenComplete(const std::shared_ptr<bt::RfcommChannel>& channel,
                                 bt::IOReturn status) override;
  void rfcommChannelData(const std::shared_ptr<bt::RfcommChannel>& channel, const void* data,
                         std::int64_t length) override;
  void rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>& channel) override;

  BridgeState state() const;

 private:
  Bridge(Executor& executor, bt::BluetoothStack& stack, EventSink& sink,
         ChannelOpenFlag& channelFlag, trace::Tracer* tracer);

  // bridge.cpp
  bool bluetoothAuthorized();
  bool failIfAdapterWasOff();
  // Schedules `block` after `seconds`; it runs only while the bridge is alive.
  void afterWeak(DelayedWork work, double seconds, std::function<void(Bridge&)> block);
  // Schedules `block` after `seconds`, keeping the bridge alive until it has run.
  void afterStrong(DelayedWork work, double seconds, std::function<void(Bridge&)> block);
  // Emits `error` with `errorText`, then `closed` with `reason`, with `recovered` from the
  // recovered-close rule when `withRecovered`.
  void failAttempt(std::string errorText, std::string_view reason, bool withRecovered);
  void emitClosed(std::string_view reason, bool withRecovered);
  // Probes the adapter: sets adapterWasOffDuringAttempt_ when a controller is present and
  // not powered on. Answers the power state (nullopt without a controller).
  std::optional<bool> probeAdapter();

  // bridge_trace.cpp: what the trace learns of attempts and delayed work.
  TimerTicket traceScheduled(DelayedWork work, double seconds);
  // Runs a delayed block, recording it as run unless it calls dropStale.
  void runTimer(const TimerTicket& ticket, const std::function<void(Bridge&)>& block);
  // Called by a delayed block that finds itself stale and does nothing: records it as
  // dropped, with why.
  void dropStale(std::string_view why);
  // A new attempt epoch, and what began it.
  void traceEpoch(std::string_view cause, const std::string* address);

  // scan_pair.cpp
  void finishScan();

  // connect_query.cpp
  void reconnectWithFreshQuery(std::shared_ptr<bt::Device> device, std::string address,
                               bool repairing, std::int64_t epoch);
  void reconnectWhenDown(int pollsLeft, std::shared_ptr<bt::Device> device, std::string address,
                         bool repairing, std::int64_t epoch);

  // pairing_repair.cpp
  bool repairStalePairing(const std::shared_ptr<bt::Device>& device, const std::string& address);

  // channel_lifecycle.cpp
  void openChannel(std::shared_ptr<bt::Device> device, std::uint8_t channelID);

  // Collaborators.
  Executor& executor_;
  bt::BluetoothStack& stack_;
  EventSink& sink_;
  ChannelOpenFlag& channelFlag_;
  trace::Tracer* tracer_;
  std::optional<TimerTicket> firing_;  // the delayed block running now, when traced

  // Fields, in declaration order.
  std::shared_ptr<bt::DeviceInquiry> inquiry_;
  std::shared_ptr<bt::PermissionPrompt> permissionPrompt_;
  std::shared_ptr<bt::Device> pendingConnect_;
  bool channelOpened_ = false;
  std::optional<std::int32_t> baseConnectStatus_;
  bool repairDone_ = false;
  bool attemptAuto_ = false;
  bool adapterWasOffDuringAttempt_ = false;
  std::vector<std::shared_ptr<bt::RfcommChannel>> closingChannels_;
  std::function<void()> openAfterClose_;
  bool openRetried_ = false;
  std::int64_t sdpAttempt_ = 0;
  std::int64_t attemptEpoch_ = 0;
  bool scanFinished_ = false;
  std::shared_ptr<bt::RfcommChannel> channel_;
  std::optional<std::string> connectedAddress_;
  std::optional<std::string> channelAddress_;
};

}  // namespace trelmo
