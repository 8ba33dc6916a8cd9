/*
 * Starts and numbers connection attempts, checks permission and adapter power, and turns failures
 * into events for the host. The attempt's epoch and flags live in one value, which the other steps
 * read and change, while the id of the host's connect is kept beside it until an answer takes it.
 * A failure goes out as `error` and then `closed`, and the id must survive the first to reach the
 * second.
 */
#include "bridge/bridge.h"

#include <utility>

#include "policy/trelmo_logic.h"

namespace trelmo {
namespace {

constexpr std::string_view kInputEndedText =
    "ввод закончился — новая работа с Bluetooth не начинается";

}  // namespace

std::shared_ptr<Bridge> Bridge::create(Executor& executor, bt::BluetoothStack& stack,
                                       EventSink& sink, ChannelOpenFlag& channelFlag,
                                       trace::Tracer* tracer) {
  // The constructor is private; make_shared cannot reach it.
  return std::shared_ptr<Bridge>(new Bridge(executor, stack, sink, channelFlag, tracer));
}

// Keeps references and a raw tracer pointer, so all of these must outlive the bridge; only the
// tracer may be null.
Bridge::Bridge(Executor& executor, bt::BluetoothStack& stack, EventSink& sink,
               ChannelOpenFlag& channelFlag, trace::Tracer* tracer)
    : executor_(executor), stack_(stack), sink_(sink), channelFlag_(channelFlag), tracer_(tracer) {}

// Reads stored fields only and does not probe the adapter, so the adapter-off flag is as fresh as
// the last probe.
BridgeState Bridge::state() const {
  BridgeState s;
  s.hasInquiry = scan_.inquiry != nullptr;
  s.hasPermissionPrompt = permissionPrompt_ != nullptr;
  s.hasPendingConnect = pendingConnect_ != nullptr;
  s.channelOpened = attempt_.channelOpened;
  s.baseConnectStatus = attempt_.baseConnectStatus;
  s.repairDone = attempt_.repairDone;
  s.attemptAuto = attempt_.autoReconnect;
  s.adapterWasOffDuringAttempt = attempt_.adapterWasOff;
  s.closingChannels = closingChannels_.size();
  s.hasOpenAfterClose = static_cast<bool>(openAfterClose_);
  s.openRetried = attempt_.openRetried;
  s.sdpAttempt = sdpAttempt_;
  s.attemptEpoch = attempt_.epoch;
  s.scanFinished = scan_.finished;
  s.hasChannel = channel_ != nullptr;
  s.connectedAddress = connectedAddress_;
  s.channelAddress = channelAddress_;
  return s;
}

// With epoch 4 current, this makes 5, and a block that captured 4 is dropped when it comes due.
// The trace is written after the change because it reads the new epoch.
void Bridge::beginAttempt(std::string_view cause, const std::string* address, bool autoReconnect) {
  attempt_ = attempt_.next(autoReconnect);
  traceEpoch(cause, address);
}

void Bridge::moveEpochOn(std::string_view cause) {
  attempt_.moveOn();
  traceEpoch(cause, nullptr);
}

void Bridge::traceEpoch(std::string_view cause, const std::string* address) {
  if (!tracer_) return;
  tracer_->setEpoch(attempt_.epoch);
  trace::Record r("epoch");
  r.integer("ep", attempt_.epoch).text("cause", cause);
  if (address) r.text("addr", *address);
  tracer_->write(r);
}

// Answers false even when it has just put up the prompt, so a later call has to pick up the user's
// decision.
bool Bridge::bluetoothAuthorized() {
  const int authorization = stack_.authorization();
  if (authorization == bt::kAuthorizationAllowed) return true;
  if (authorization != bt::kAuthorizationNotDetermined) return false;
  // The system asks the user once per process; asking again would not show a second prompt.
  // Nobody is left to answer it once the host has gone.
  if (!permissionPrompt_ && !hostGone()) permissionPrompt_ = stack_.requestPermission();
  return false;
}

// An unknown power state leaves the mark alone, and a powered-on one does not clear it; only the
// next host attempt starts without it.
std::optional<bool> Bridge::probeAdapter() {
  const std::optional<bool> poweredOn = stack_.hostControllerPoweredOn();
  if (poweredOn.has_value() && !*poweredOn) attempt_.adapterWasOff = true;
  return poweredOn;
}

// Fails the attempt even if the adapter is back on by now, since the mark outlasts the outage. On
// true the caller must stop, or the host would get a second `error` and `closed`.
bool Bridge::failIfAdapterWasOff() {
  probeAdapter();
  if (!attempt_.adapterWasOff) return false;
  // The attempt had passed its gates: what it had is gone, unlike at a gate's refusal.
  failAttempt(std::string(TrelmoLogic::adapterOffErrorText(attempt_.autoReconnect)),
              TrelmoLogic::adapterOffReason, /*withRecovered=*/false, Code::adapterLost);
  return true;
}

void Bridge::emitClosed(std::string_view reason, bool withRecovered, Code code,
                        std::optional<std::int32_t> status) {
  Event closed("closed");
  closed.text("reason", std::string(reason));
  // Without `withRecovered` the field is left out altogether, not sent as false.
  if (withRecovered)
    closed.boolean("recovered", TrelmoLogic::isRecoveredClose(reason, attempt_.repairDone));
  closed.code(code);
  if (status) closed.integer("status", *status);
  // A close of the attempt is the answer to the connect that began it; a close after
  // `connected` answers nobody, the id having gone with `connected`.
  closed.id(attemptId_.take());
  sink_.emit(closed);
}

// A refusal with status 31 puts 31 on both events. The id is only lent to `error` here; emitClosed
// takes it, so the order cannot be swapped.
void Bridge::failAttempt(std::string errorText, std::string_view reason, bool withRecovered,
                         Code code, std::optional<std::int32_t> status) {
  Event error("error");
  error.text("error", std::move(errorText)).code(code);
  if (status) error.integer("status", *status);
  sink_.emit(error.id(attemptId_));
  emitClosed(reason, withRecovered, code, status);
}

// Taking the id empties the caller's copy, so a command is not answered twice; a command without
// an id gets no answer.
void Bridge::answerSuperseded(RequestId& id) {
  if (id) sink_.emit(Event("done").id(id.take()).code(Code::superseded));
}

void Bridge::rejectInputEnded(const RequestId& id) {
  if (id)
    sink_.emit(
        Event("rejected").id(id).code(Code::inputEnded).text("text", std::string(kInputEndedText)));
}

}  // namespace trelmo
