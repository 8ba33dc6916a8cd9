// Connect and its gates, the service query with its timers, the fresh re-query, and
// disconnect.
#include <chrono>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

namespace {

// How long the fresh re-query gives the baseband link to start going down before the
// first down-poll, the interval of the down-polls, and how many follow the first.
constexpr double kFreshQueryStartSeconds = 2.0;
constexpr double kDownPollSeconds = 0.5;
constexpr int kDownPollsAfterFirst = 10;

constexpr DelayedWork kEarlyRequery{"early-requery"};
constexpr DelayedWork kSilenceWatchdog{"silence-watchdog"};
constexpr DelayedWork kFreshQueryStart{"fresh-query-start"};
constexpr DelayedWork kDownPoll{"down-poll"};

constexpr std::string_view kUnknownAddressText = "неизвестный адрес";
constexpr std::string_view kQueryNotStartedText = "не удалось спросить телефон о службах";
constexpr std::string_view kQuerySilentText =
    "телефон не ответил, какие службы он предлагает — запущено ли на нём приложение робота?";

const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

void Bridge::connect(const std::string& address, bool repairing, bool retried, bool fromApp,
                     bool autoReconnect) {
  // 1. A host attempt starts a new epoch; the bridge's own re-connects continue it.
  if (fromApp) {
    ++attemptEpoch_;
    traceEpoch("connect", &address);
    attemptAuto_ = autoReconnect;
    adapterWasOffDuringAttempt_ = false;
  }

  // 2. Every run describes itself afresh.
  channelOpened_ = false;
  openRetried_ = retried;
  repairDone_ = repairing;

  // A host attempt that stops at a gate still supersedes the attempt before it: that
  // attempt's query and pending open are dropped (its timers are stale by the epoch
  // already), and a channel of it that is still opening is given up as the retry check
  // gives one up, so nothing of it can report or hang after the host's `closed`. A channel
  // that is open stays, and so does the attempt's address.
  const auto stopAtGate = [this, fromApp](std::string errorText, std::string_view reason) {
    if (fromApp) {
      pendingConnect_.reset();
      openAfterClose_ = nullptr;
      if (channel_ && !channelFlag_.isChannelOpen()) {
        std::shared_ptr<bt::RfcommChannel> dropped = std::exchange(channel_, nullptr);
        closingChannels_.push_back(dropped);
        dropped->closeChannel();
      }
    }
    failAttempt(std::move(errorText), reason, /*withRecovered=*/false);
  };

  // 3. Permission.
  if (!bluetoothAuthorized()) {
    const bool notDetermined = stack_.authorization() == bt::kAuthorizationNotDetermined;
    stopAtGate(std::string(TrelmoLogic::connectPermissionErrorText(notDetermined)),
               TrelmoLogic::reasons::noPermission);
    return;
  }

  // 4. Adapter; without a controller the gate passes.
  if (const std::optional<bool> poweredOn = probeAdapter(); poweredOn.has_value() && !*poweredOn) {
    sink_.note("соединение: адаптер Bluetooth на Маке выключен — не пытаюсь");
    stopAtGate(std::string(TrelmoLogic::adapterOffErrorText(attemptAuto_)),
               TrelmoLogic::adapterOffReason);
    return;
  }

  // 5. Device.
  const std::shared_ptr<bt::Device> device = stack_.deviceWithAddressString(address);
  if (!device) {
    stopAtGate(std::string(kUnknownAddressText), TrelmoLogic::reasons::unknownAddress);
    return;
  }

  // 6-7. Another phone, or a channel of an earlier host attempt, open or still opening (or
  // an open waiting for a closing channel), also to this same phone: drop the old attempt
  // and its channel first, as a host disconnect does. The new open then waits for that
  // close like any other, and nothing of the old channel reaches the host any more.
  const bool anotherPhone = connectedAddress_.has_value() && *connectedAddress_ != address;
  const bool earlierChannel = fromApp && (channel_ || openAfterClose_);
  if (anotherPhone || earlierChannel) disconnect();
  connectedAddress_ = address;

  // 8.
  sink_.note(std::string("соединение: сопряжён=") + boolText(device->isPaired()) +
             ", связь=" + boolText(device->isConnected()));

  // 9-10. Baseband link. Its status is not judged here; the stale-pairing repair reads it
  // if the query then fails.
  baseConnectStatus_.reset();
  if (!device->isConnected()) {
    const TimePoint pageStart = executor_.now();
    const bt::IOReturn status = device->openConnection();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(executor_.now() - pageStart).count();
    baseConnectStatus_ = status;
    probeAdapter();
    sink_.note("соединение: базовое соединение до опроса служб — код " + std::to_string(status) +
               " за " + std::to_string(elapsedMs) + " мс");
  }

  // 11-13.
  sink_.note("соединение: спрашиваю у телефона список служб");
  pendingConnect_ = device;
  const std::int64_t queryAttempt = ++sdpAttempt_;
  const std::int64_t epoch = attemptEpoch_;

  // The two timers of this query. Each does nothing once the query has been answered, a
  // later connect has started another query, or the host's attempt has moved on.
  const auto stillOwns = [queryAttempt, epoch](Bridge& self) {
    const char* stale = nullptr;
    if (!self.pendingConnect_) {
      stale = "no query outstanding";
    } else if (!TrelmoLogic::isWatchdogStillOwning(queryAttempt, self.sdpAttempt_)) {
      stale = "a later query";
    } else if (!TrelmoLogic::isAttemptCurrent(epoch, self.attemptEpoch_)) {
      stale = "attempt moved on";
    }
    if (stale) self.dropStale(stale);
    return stale == nullptr;
  };

  // 14. A retried query is asked once more early, in case the phone missed the first.
  if (openRetried_) {
    afterWeak(kEarlyRequery, TrelmoLogic::sdpRequeryDelaySeconds,
              [stillOwns, device](Bridge& self) {
                if (!stillOwns(self)) return;
                self.sink_.note(
                    "соединение: опрос служб молчит " +
                    std::to_string(static_cast<std::int64_t>(TrelmoLogic::sdpRequeryDelaySeconds)) +
                    " с — спрашиваю ещё раз");
                // Whichever completion arrives first is taken; the completion guard drops the
                // other.
                (void)device->performSDPQuery(self.weak_from_this());
              });
  }

  // 15. Silence watchdog.
  afterWeak(kSilenceWatchdog, TrelmoLogic::sdpSilenceSeconds(openRetried_),
            [stillOwns, device, address](Bridge& self) {
              if (!stillOwns(self)) return;
              self.pendingConnect_.reset();
              if (self.repairStalePairing(device, address)) return;
              if (self.failIfAdapterWasOff()) return;
              // The baseband link is left up.
              self.failAttempt(std::string(kQuerySilentText), TrelmoLogic::reasons::querySilent,
                               /*withRecovered=*/true);
            });

  // 16. The answer arrives in sdpQueryComplete.
  if (device->performSDPQuery(weak_from_this()) != bt::kSuccess) {
    pendingConnect_.reset();
    failAttempt(std::string(kQueryNotStartedText), TrelmoLogic::reasons::queryNotStarted,
                /*withRecovered=*/true);
  }
}

void Bridge::reconnectWithFreshQuery(std::shared_ptr<bt::Device> device, std::string address,
                                     bool repairing, std::int64_t epoch) {
  if (device->isConnected()) device->closeConnection();
  // Holds the bridge: the re-query must not be lost between the close and the first poll.
  afterStrong(
      kFreshQueryStart, kFreshQueryStartSeconds,
      [device = std::move(device), address = std::move(address), repairing, epoch](Bridge& self) {
        self.reconnectWhenDown(kDownPollsAfterFirst, device, address, repairing, epoch);
      });
}

void Bridge::reconnectWhenDown(int pollsLeft, std::shared_ptr<bt::Device> device,
                               std::string address, bool repairing, std::int64_t epoch) {
  afterStrong(kDownPoll, kDownPollSeconds,
              [pollsLeft, device = std::move(device), address = std::move(address), repairing,
               epoch](Bridge& self) {
                // A host disconnect or a new host attempt ends the wait silently.
                if (!TrelmoLogic::isAttemptCurrent(epoch, self.attemptEpoch_))
                  return self.dropStale("attempt moved on");
                if (!self.connectedAddress_.has_value() || *self.connectedAddress_ != address)
                  return self.dropStale("address changed");
                if (device->isConnected() && pollsLeft > 0) {
                  self.reconnectWhenDown(pollsLeft - 1, device, address, repairing, epoch);
                  return;
                }
                // Down, or out of patience: ask again anyway.
                self.connect(address, repairing, /*retried=*/true, /*fromApp=*/false,
                             /*autoReconnect=*/false);
              });
}

void Bridge::disconnect() {
  pendingConnect_.reset();
  openAfterClose_ = nullptr;
  ++attemptEpoch_;
  traceEpoch("disconnect", nullptr);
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
