// Connect and its gates, the service query with its timers, and disconnect.
#include <chrono>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

namespace {

constexpr DelayedWork kEarlyRequery{"early-requery"};
constexpr DelayedWork kSilenceWatchdog{"silence-watchdog"};

constexpr std::string_view kUnknownAddressText = "неизвестный адрес";
constexpr std::string_view kQueryNotStartedText = "не удалось спросить телефон о службах";
constexpr std::string_view kQuerySilentText =
    "телефон не ответил, какие службы он предлагает — запущено ли на нём приложение робота?";

const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

void Bridge::connect(const std::string& address, ConnectOptions options, const RequestId& id) {
  // A host attempt starts a new epoch; the bridge's own re-connects continue it. Every
  // run describes itself afresh.
  if (options.fromApp && hostGone() && id) {
    // Nothing new is started for a host that has gone; one that numbers its commands
    // hears so, and the attempt and channel before stay as they are.
    rejectInputEnded(id);
    return;
  }
  // A connect with an id that may drop a channel says so first (the drop notice), and only
  // then answers the connect it replaces: the old id's `done` waits until the gates have
  // been passed or refused.
  RequestId replaced;
  if (options.fromApp) {
    replaced = attemptId_.take();
    if (!(id && channel_)) answerSuperseded(replaced);
    beginAttempt("connect", &address, options.autoReconnect);
    attemptId_ = id;
  }
  attempt_.beginRun(options.repairing, options.retried);

  const std::shared_ptr<bt::Device> device = passGates(address, options.fromApp, replaced);
  if (!device) return;

  // Another phone, or a channel of an earlier host attempt, open or still opening (or an
  // open waiting for a closing channel), also to this same phone: drop the old attempt
  // and its channel first, as a host disconnect does. The new open then waits for that
  // close like any other, and nothing of the old channel reaches the host any more.
  const bool anotherPhone = connectedAddress_.has_value() && *connectedAddress_ != address;
  const bool earlierChannel = options.fromApp && (channel_ || openAfterClose_);
  if (anotherPhone || earlierChannel) {
    if (options.fromApp && id && channel_) {
      sink_.emit(Event("closed")
                     .text("reason", std::string(TrelmoLogic::reasons::supersededByConnect))
                     .code(Code::superseded)
                     .text("addr", channelAddress_.value_or(connectedAddress_.value_or(""))));
    }
    dropAttempt();
  }
  answerSuperseded(replaced);
  connectedAddress_ = address;
  // With the host gone the attempt ends here, as it stands after the lines before it: the
  // query of the attempt before is abandoned, and nothing is paged or asked.
  if (hostGone()) {
    pendingConnect_.reset();
    return;
  }

  sink_.note(std::string("соединение: сопряжён=") + boolText(device->isPaired()) +
             ", связь=" + boolText(device->isConnected()));
  pageBeforeQuery(*device);
  // A page holds the main thread for seconds; the host may have gone meanwhile.
  if (hostGone()) return;
  startQuery(device, address);
}

std::shared_ptr<bt::Device> Bridge::passGates(const std::string& address, bool fromApp,
                                              RequestId& replaced) {
  if (!bluetoothAuthorized()) {
    const bool notDetermined = stack_.authorization() == bt::kAuthorizationNotDetermined;
    stopAtGate(fromApp, std::string(TrelmoLogic::connectPermissionErrorText(notDetermined)),
               TrelmoLogic::reasons::noPermission,
               notDetermined ? Code::permissionPending : Code::permissionDenied, replaced);
    return nullptr;
  }
  // Without a controller the adapter gate passes.
  if (const std::optional<bool> poweredOn = probeAdapter(); poweredOn.has_value() && !*poweredOn) {
    sink_.note("соединение: адаптер Bluetooth на Маке выключен — не пытаюсь");
    // The bridge's own re-connect continues an attempt that passed its gates already.
    stopAtGate(fromApp, std::string(TrelmoLogic::adapterOffErrorText(attempt_.autoReconnect)),
               TrelmoLogic::adapterOffReason, fromApp ? Code::adapterOff : Code::adapterLost,
               replaced);
    return nullptr;
  }
  std::shared_ptr<bt::Device> device = stack_.deviceWithAddressString(address);
  if (!device) {
    stopAtGate(fromApp, std::string(kUnknownAddressText), TrelmoLogic::reasons::unknownAddress,
               Code::unknownAddress, replaced);
    return nullptr;
  }
  return device;
}

void Bridge::stopAtGate(bool fromApp, std::string errorText, std::string_view reason, Code code,
                        RequestId& replaced) {
  // The connect this one replaced is answered before this one's own answers.
  answerSuperseded(replaced);
  // A host attempt that stops at a gate still supersedes the attempt before it: that
  // attempt's query and pending open are dropped (its timers are stale by the epoch
  // already), and a channel of it that is still opening is given up as the retry check
  // gives one up, so nothing of it can report or hang after the host's `closed`. A channel
  // that is open stays, and so does the attempt's address.
  if (fromApp) {
    pendingConnect_.reset();
    openAfterClose_ = nullptr;
    if (channel_ && !channelFlag_.isChannelOpen()) {
      std::shared_ptr<bt::RfcommChannel> dropped = std::exchange(channel_, nullptr);
      closingChannels_.push_back(dropped);
      dropped->closeChannel();
    }
  }
  failAttempt(std::move(errorText), reason, /*withRecovered=*/false, code);
}

void Bridge::pageBeforeQuery(bt::Device& device) {
  // The status is not judged here; the stale-pairing repair reads it if the query fails.
  if (device.isConnected()) return;
  const TimePoint pageStart = executor_.now();
  const bt::IOReturn status = device.openConnection();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - pageStart).count();
  attempt_.baseConnectStatus = status;
  probeAdapter();
  sink_.note("соединение: базовое соединение до опроса служб — код " + std::to_string(status) +
             " за " + std::to_string(elapsedMs) + " мс");
}

void Bridge::startQuery(const std::shared_ptr<bt::Device>& device, const std::string& address) {
  sink_.note("соединение: спрашиваю у телефона список служб");
  pendingConnect_ = device;
  ++sdpAttempt_;

  // A retried query is asked once more early, in case the phone missed the first.
  if (attempt_.openRetried) {
    afterInQuery(kEarlyRequery, TrelmoLogic::sdpRequeryDelay, [device](Bridge& self) {
      if (self.hostGone()) return self.dropStale("the host has gone");
      self.sink_.note("соединение: опрос служб молчит " +
                      TrelmoLogic::secondsText(TrelmoLogic::sdpRequeryDelay) +
                      " — спрашиваю ещё раз");
      // Whichever completion arrives first is taken; the completion guard drops the other.
      (void)device->performSDPQuery(self.weak_from_this());
    });
  }

  afterInQuery(kSilenceWatchdog, TrelmoLogic::sdpSilence(attempt_.openRetried),
               [device, address](Bridge& self) {
                 self.pendingConnect_.reset();
                 if (self.repairStalePairing(device, address)) return;
                 if (self.failIfAdapterWasOff()) return;
                 // The baseband link is left up.
                 self.failAttempt(std::string(kQuerySilentText), TrelmoLogic::reasons::querySilent,
                                  /*withRecovered=*/true, Code::serviceQuerySilent);
               });

  // The answer arrives in sdpQueryComplete.
  if (const bt::IOReturn status = device->performSDPQuery(weak_from_this());
      status != bt::kSuccess) {
    pendingConnect_.reset();
    failAttempt(std::string(kQueryNotStartedText), TrelmoLogic::reasons::queryNotStarted,
                /*withRecovered=*/true, Code::serviceQueryNotStarted, status);
  }
}

void Bridge::afterInQuery(DelayedWork work, Duration delay, Step step) {
  // A query's timers ask first after their query: one given up or answered says so
  // rather than that its attempt has moved on.
  after(work, delay,
        [query = sdpAttempt_, epoch = attempt_.epoch, step = std::move(step)](Bridge& self) {
          if (!self.pendingConnect_) return self.dropStale("no query outstanding");
          if (!TrelmoLogic::isWatchdogStillOwning(query, self.sdpAttempt_))
            return self.dropStale("a later query");
          if (!self.droppedAsStale(epoch)) step(self);
        });
}

void Bridge::disconnect(const RequestId& id) {
  answerSuperseded(attemptId_);
  dropAttempt();
  if (id) sink_.emit(Event("done").id(id));
}

void Bridge::dropAttempt() {
  pendingConnect_.reset();
  openAfterClose_ = nullptr;
  moveEpochOn("disconnect");
  std::shared_ptr<bt::RfcommChannel> dropped = std::exchange(channel_, nullptr);
  connectedAddress_.reset();
  channelAddress_.reset();
  channelFlag_.setChannelOpen(false);
  if (dropped) {
    // Its closed callback finds it here and reports nothing.
    closingChannels_.push_back(dropped);
    dropped->closeChannel();
  }
}

}  // namespace trelmo
