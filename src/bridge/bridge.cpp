#include "bridge/bridge.h"

#include <utility>

#include "policy/trelmo_logic.h"

namespace trelmo {

std::shared_ptr<Bridge> Bridge::create(Executor& executor, bt::BluetoothStack& stack,
                                       EventSink& sink, ChannelOpenFlag& channelFlag,
                                       trace::Tracer* tracer) {
  // The constructor is private; make_shared cannot reach it.
  return std::shared_ptr<Bridge>(new Bridge(executor, stack, sink, channelFlag, tracer));
}

Bridge::Bridge(Executor& executor, bt::BluetoothStack& stack, EventSink& sink,
               ChannelOpenFlag& channelFlag, trace::Tracer* tracer)
    : executor_(executor), stack_(stack), sink_(sink), channelFlag_(channelFlag), tracer_(tracer) {}

BridgeState Bridge::state() const {
  BridgeState s;
  s.hasInquiry = inquiry_ != nullptr;
  s.hasPermissionPrompt = permissionPrompt_ != nullptr;
  s.hasPendingConnect = pendingConnect_ != nullptr;
  s.channelOpened = channelOpened_;
  s.baseConnectStatus = baseConnectStatus_;
  s.repairDone = repairDone_;
  s.attemptAuto = attemptAuto_;
  s.adapterWasOffDuringAttempt = adapterWasOffDuringAttempt_;
  s.closingChannels = closingChannels_.size();
  s.hasOpenAfterClose = static_cast<bool>(openAfterClose_);
  s.openRetried = openRetried_;
  s.sdpAttempt = sdpAttempt_;
  s.attemptEpoch = attemptEpoch_;
  s.scanFinished = scanFinished_;
  s.hasChannel = channel_ != nullptr;
  s.connectedAddress = connectedAddress_;
  s.channelAddress = channelAddress_;
  return s;
}

bool Bridge::bluetoothAuthorized() {
  const int authorization = stack_.authorization();
  if (authorization == bt::kAuthorizationAllowed) return true;
  if (authorization != bt::kAuthorizationNotDetermined) return false;
  // The system asks the user once per process; asking again would not show a second prompt.
  if (!permissionPrompt_) permissionPrompt_ = stack_.requestPermission();
  return false;
}

std::optional<bool> Bridge::probeAdapter() {
  const std::optional<bool> poweredOn = stack_.hostControllerPoweredOn();
  if (poweredOn.has_value() && !*poweredOn) adapterWasOffDuringAttempt_ = true;
  return poweredOn;
}

bool Bridge::failIfAdapterWasOff() {
  probeAdapter();
  if (!adapterWasOffDuringAttempt_) return false;
  sink_.emit(
      Event("error").text("error", std::string(TrelmoLogic::adapterOffErrorText(attemptAuto_))));
  emitClosed(TrelmoLogic::adapterOffReason, /*withRecovered=*/false);
  return true;
}

void Bridge::emitClosed(std::string_view reason, bool withRecovered) {
  Event closed("closed");
  closed.text("reason", std::string(reason));
  if (withRecovered)
    closed.boolean("recovered", TrelmoLogic::isRecoveredClose(reason, repairDone_));
  sink_.emit(closed);
}

void Bridge::failAttempt(std::string errorText, std::string_view reason, bool withRecovered) {
  sink_.emit(Event("error").text("error", std::move(errorText)));
  emitClosed(reason, withRecovered);
}

void Bridge::afterWeak(DelayedWork work, double seconds, std::function<void(Bridge&)> block) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  executor_.postDelayed(std::chrono::duration_cast<Duration>(FractionalSeconds(seconds)),
                        [weak, ticket = traceScheduled(work, seconds), block = std::move(block)] {
                          if (auto self = weak.lock()) self->runTimer(ticket, block);
                        });
}

void Bridge::afterStrong(DelayedWork work, double seconds, std::function<void(Bridge&)> block) {
  std::shared_ptr<Bridge> self = shared_from_this();
  executor_.postDelayed(std::chrono::duration_cast<Duration>(FractionalSeconds(seconds)),
                        [self, ticket = traceScheduled(work, seconds), block = std::move(block)] {
                          self->runTimer(ticket, block);
                        });
}

}  // namespace trelmo
