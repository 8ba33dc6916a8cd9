// The one Bridge: all Bluetooth state of the process, driven by host commands and by the
// stack's callbacks, all on the main executor. Files by concern:
//   bridge.cpp            construction, the attempt's beginning, the permission gate, the
//                         adapter-off report, the `error` and `closed` events
//   delayed_work.cpp      scheduling work for later, and dropping it once stale, as traced
//   scan_pair.cpp         scan, stop-scan, the inquiry callbacks, pair
//   connect_query.cpp     connect and its gates, the service query and its timers, disconnect
//   fresh_query.cpp       the reset of the link and the re-connect that asks again
//   pairing_repair.cpp    removal of a stale pairing and the re-connect after it
//   channel_lifecycle.cpp opening the RFCOMM channel and its time limits
//   channel_callbacks.cpp the channel's open-complete and closed callbacks
//   service_selection.cpp the SDP answer and the choice of the robot's channel
//   data_relay.cpp        send and the data callback
//   status.cpp            the answer to `status`
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel_open_flag.h"
#include "base/decoded_payload.h"
#include "base/event.h"
#include "base/executor.h"
#include "base/input_end.h"
#include "bluetooth/bluetooth.h"
#include "bridge/attempt.h"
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
// connection attempt; every other block does. A block runs only while the bridge is
// alive, unless it holds the bridge until it has run.
struct DelayedWork {
  std::string_view name;
  bool ofAttempt = true;
  bool holdsBridge = false;
};

// How one connect runs.
struct ConnectOptions {
  // The host's command, which begins a new attempt; the bridge's own re-connects pass
  // false and continue the host's attempt.
  bool fromApp = false;
  // The host reconnects on its own rather than on the user's request (host's connect).
  bool autoReconnect = false;
  // The run follows the removal of a stale pairing.
  bool repairing = false;
  // The run follows a reset of the link: its query is asked again early and waited for
  // longer, and neither the query nor the channel open is retried again.
  bool retried = false;

  // The host's `connect`.
  static constexpr ConnectOptions byHost(bool autoReconnect = false) {
    ConnectOptions o;
    o.fromApp = true;
    o.autoReconnect = autoReconnect;
    return o;
  }
  // The bridge's own re-connect after removing a stale pairing.
  static constexpr ConnectOptions afterRepair() {
    ConnectOptions o;
    o.repairing = true;
    return o;
  }
  // The bridge's own re-connect after resetting the link.
  static constexpr ConnectOptions afterReset(bool repairing) {
    ConnectOptions o;
    o.repairing = repairing;
    o.retried = true;
    return o;
  }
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
  // Each takes the command's id (none when it had none) and gives it back on the command's
  // answers: its final answer, and an `error` just before that.
  void scan(std::int64_t seconds, const RequestId& id = {});
  void stopScan(const RequestId& id = {});
  void pair(const std::string& address, const RequestId& id = {});
  // A connection attempt, or a further run of the current one (see ConnectOptions). The id
  // counts only for the host's connect.
  void connect(const std::string& address, ConnectOptions options, const RequestId& id = {});
  // Ends the attempt and its channel silently; an attempt still unanswered is answered
  // `done` superseded.
  void disconnect(const RequestId& id = {});
  void send(std::string_view base64, const RequestId& id = {});
  // The same with bytes the reader decoded from strict base64 on the way; they are taken
  // (given back as they are written).
  void send(DecodedPayload& bytes, const RequestId& id = {});
  // Answers what the bridge is doing, with one `status` event; changes nothing.
  void status(const RequestId& id = {});

  // --- Stack callbacks ---
  void deviceInquiryDeviceNameUpdated(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                      const std::shared_ptr<bt::Device>& device,
                                      std::uint32_t devicesRemaining) override;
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

  // Once `end` is reached the host is gone and no new Bluetooth work is started: a host
  // `connect` only ends the attempt and channel before it, as it would have (its gates
  // still answer), and pages, queries and opens nothing; `scan`, `stop-scan` and `pair` do
  // nothing; `send` and `disconnect` act as always. A page already running finishes, but
  // its query is not started. The bridge's own re-connects, channel opens, early
  // re-queries and pairing removals stop the same way, should any come due before the
  // process has left. Set once, before the main loop runs.
  void stopNewWorkAt(const InputEnd& end) { inputEnd_ = &end; }

 private:
  using Step = std::function<void(Bridge&)>;

  Bridge(Executor& executor, bt::BluetoothStack& stack, EventSink& sink,
         ChannelOpenFlag& channelFlag, trace::Tracer* tracer);

  // bridge.cpp
  // The host's input has ended: nothing new is started on the radio any more.
  bool hostGone() const { return inputEnd_ && inputEnd_->reached(); }
  // Ends the attempt before and begins the host's next one, recording the new epoch and
  // its `cause`.
  void beginAttempt(std::string_view cause, const std::string* address, bool autoReconnect);
  // Moves the epoch on for a disconnect, so that everything scheduled before it is
  // dropped; the attempt's flags (auto, adapter seen off) stay as the host's connect set
  // them, also when that connect is what dropped the channel before it.
  void moveEpochOn(std::string_view cause);
  void traceEpoch(std::string_view cause, const std::string* address);
  bool bluetoothAuthorized();
  bool failIfAdapterWasOff();
  // Emits `error` with `errorText`, then `closed` with `reason`, with `recovered` from the
  // recovered-close rule when `withRecovered`; both carry `code` and, when given, the
  // platform's `status`, and answer the attempt's id.
  void failAttempt(std::string errorText, std::string_view reason, bool withRecovered, Code code,
                   std::optional<std::int32_t> status = std::nullopt);
  void emitClosed(std::string_view reason, bool withRecovered, Code code,
                  std::optional<std::int32_t> status = std::nullopt);
  // Answers `done` superseded to a host command that a later one replaced unanswered.
  void answerSuperseded(RequestId& id);
  // Answers `rejected` input-ended to a command with an id that would start Bluetooth work
  // after the host's input has ended.
  void rejectInputEnded(const RequestId& id);
  // The attempt's phase, as `status` names it.
  std::string_view phaseName() const;
  // Probes the adapter: marks the attempt when a controller is present and not powered
  // on. Answers the power state (nullopt without a controller).
  std::optional<bool> probeAdapter();

  // delayed_work.cpp
  // Schedules `block` after `delay`, recorded in the trace as scheduled, run or dropped.
  void after(DelayedWork work, Duration delay, Step block);
  // Schedules a step of the current attempt: when it comes due after the attempt has
  // moved on, it is dropped.
  void afterInAttempt(DelayedWork work, Duration delay, Step step);
  // The same for the attempt of `epoch`, which may already have moved on.
  void afterInAttemptOf(std::int64_t epoch, DelayedWork work, Duration delay, Step step);
  // Drops the running block, and answers true, when the attempt of `epoch` is no longer
  // the current one.
  bool droppedAsStale(std::int64_t epoch);
  // Called by a delayed block that finds itself stale and does nothing: records it as
  // dropped, with why.
  void dropStale(std::string_view why);
  // What the trace learns of delayed work.
  TimerTicket traceScheduled(DelayedWork work, Duration delay);
  // Runs a delayed block, recording it as run unless it calls dropStale.
  void runTimer(const TimerTicket& ticket, const Step& block);

  // scan_pair.cpp
  void refuseScan(const RequestId& id);
  void reportPairedDevices();
  void stopInquiry();
  void finishScan();

  // connect_query.cpp
  // The gates of a connect: permission, adapter, a device for the address. Answers the
  // device, or null after reporting the gate that stopped the run.
  // `replaced` is the id of the connect this one replaces, answered before the refusal.
  std::shared_ptr<bt::Device> passGates(const std::string& address, bool fromApp,
                                        RequestId& replaced);
  void stopAtGate(bool fromApp, std::string errorText, std::string_view reason, Code code,
                  RequestId& replaced);
  // Ends the attempt and drops its channel, silently.
  void dropAttempt();
  // Pages the phone when its link is down, keeping the status for the pairing repair.
  void pageBeforeQuery(bt::Device& device);
  // Asks the phone for its services, with the early re-query and the silence watchdog.
  void startQuery(const std::shared_ptr<bt::Device>& device, const std::string& address);
  // Schedules a step of the outstanding query: dropped once the query has been answered
  // or given up, or a later one asked.
  void afterInQuery(DelayedWork work, Duration delay, Step step);

  // fresh_query.cpp
  void reconnectWithFreshQuery(std::shared_ptr<bt::Device> device, std::string address,
                               bool repairing, std::int64_t epoch);
  void reconnectWhenDown(int pollsLeft, std::shared_ptr<bt::Device> device, std::string address,
                         bool repairing, std::int64_t epoch);

  // pairing_repair.cpp
  bool repairStalePairing(const std::shared_ptr<bt::Device>& device, const std::string& address);

  // channel_lifecycle.cpp
  void openChannel(std::shared_ptr<bt::Device> device, std::uint8_t channelID);
  // Defers the open until the channels still closing have closed, or the wait gives up.
  void openAfterChannelsClose(std::shared_ptr<bt::Device> device, std::uint8_t channelID);
  // The retry check of a paired phone's open, and the reset step after it.
  void scheduleRetryCheck(std::shared_ptr<bt::RfcommChannel> opened,
                          std::shared_ptr<bt::Device> device, std::uint8_t channelID);
  void retryOpen(const std::shared_ptr<bt::RfcommChannel>& opened,
                 std::shared_ptr<bt::Device> device, std::uint8_t channelID);
  void scheduleOpenTimeout(std::shared_ptr<bt::RfcommChannel> opened, std::chrono::seconds limit);

  // channel_callbacks.cpp
  void refuseOpen(bt::IOReturn status);

  // service_selection.cpp
  void failQuery(const std::shared_ptr<bt::Device>& device, bt::IOReturn status);

  // Collaborators.
  Executor& executor_;
  bt::BluetoothStack& stack_;
  EventSink& sink_;
  ChannelOpenFlag& channelFlag_;
  trace::Tracer* tracer_;
  const InputEnd* inputEnd_ = nullptr;
  std::optional<TimerTicket> firing_;  // the delayed block running now, when traced

  // The scan: its inquiry, and whether its end has been reported.
  struct Scan {
    std::shared_ptr<bt::DeviceInquiry> inquiry;
    bool finished = false;
  };
  Scan scan_;
  // The id of the running scan, until its `scan-done` or a later scan answers it.
  RequestId scanId_;
  // When the latest scan that started ends at the latest; none before the first.
  std::optional<TimePoint> scanDeadline_;
  // The system's permission prompt, asked for at most once per process.
  std::shared_ptr<bt::PermissionPrompt> permissionPrompt_;
  // The connection attempt, and the id of the host's connect that began it until it is
  // answered.
  Attempt attempt_;
  RequestId attemptId_;
  // The service query outstanding, and the count of queries asked, which tells a query's
  // timers whether a later one has been asked since.
  std::shared_ptr<bt::Device> pendingConnect_;
  std::int64_t sdpAttempt_ = 0;
  // The phone of the attempt; it stays while its channel is open, past a host attempt
  // that stops at a gate.
  std::optional<std::string> connectedAddress_;
  // The channel, opening or open, and the phone it was opened to.
  std::shared_ptr<bt::RfcommChannel> channel_;
  std::optional<std::string> channelAddress_;
  // Channels asked to close and not yet confirmed closed, and the open that waits for
  // them.
  std::vector<std::shared_ptr<bt::RfcommChannel>> closingChannels_;
  std::function<void()> openAfterClose_;

  // Writes `bytes` to `channel` in pieces of at most `mtu`; on a failed write reports it,
  // for the send of `id`, and answers false.
  bool writePieces(bt::RfcommChannel& channel, const std::vector<std::uint8_t>& bytes,
                   std::uint16_t mtu, const RequestId& id);
  // Answers of a send (data_relay.cpp): no channel, a failed write (with the stack's
  // status, when there is one), and the bytes written.
  void reportNoChannel(const RequestId& id);
  void reportWriteFailed(const RequestId& id, std::optional<bt::IOReturn> status);
  void answerSent(const RequestId& id, std::size_t written);

  // The bytes of a `send` given as text, kept from command to command (data_relay.cpp).
  std::vector<std::uint8_t> sendBytes_;
};

}  // namespace trelmo
