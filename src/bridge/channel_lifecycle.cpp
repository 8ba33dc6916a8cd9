// Opening the RFCOMM channel to the robot app, waiting for channels still closing, the
// early retry on a paired phone, the open time limit, and the channel's open-complete and
// closed callbacks.
//
// Every block scheduled here captures the attempt epoch and does nothing once it has moved
// on; the blocks that concern one channel also capture that channel object and compare it
// with channel_ by identity.
#include <algorithm>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {
namespace {

// How long an open waits for closing channels to confirm before it goes ahead anyway.
constexpr double kCloseWaitSeconds = 3.0;
// Pause between the last close confirmation and the deferred open, and between the retry
// check and the renewed query.
constexpr double kReopenAfterCloseSeconds = 1.5;
constexpr double kResetAfterRetrySeconds = 1.5;
// The open time limit above which the phone is waiting for the user to confirm pairing.
constexpr int kPairedOpenTimeoutSeconds = 15;

constexpr std::string_view kComputerNameFallback = "этот Мак";

constexpr DelayedWork kCloseWait{"close-wait"};
constexpr DelayedWork kDeferredReopen{"deferred-reopen"};
constexpr DelayedWork kRetryCheck{"retry-check"};
constexpr DelayedWork kResetStep{"reset-step"};
constexpr DelayedWork kOpenTimeout{"open-timeout"};

}  // namespace

void Bridge::openChannel(std::shared_ptr<bt::Device> device, std::uint8_t channelID) {
  // A new channel to the phone must not overlap one that is still closing: defer the open
  // until the last close is confirmed, or until the close-wait check gives up waiting.
  if (!closingChannels_.empty()) {
    sink_.note("соединение: жду, пока закроется прежний канал");
    std::weak_ptr<Bridge> weak = weak_from_this();
    openAfterClose_ = [weak, device = std::move(device), channelID] {
      if (auto self = weak.lock()) self->openChannel(device, channelID);
    };
    const std::int64_t epoch = attemptEpoch_;
    afterWeak(kCloseWait, kCloseWaitSeconds, [epoch](Bridge& b) {
      if (!TrelmoLogic::isAttemptCurrent(epoch, b.attemptEpoch_))
        return b.dropStale("attempt moved on");
      if (!b.openAfterClose_) return b.dropStale("no open waiting");
      b.sink_.note("соединение: прежний канал не подтвердил закрытие за 3 с — открываю новый");
      b.closingChannels_.clear();
      // Taken out first: the open may defer itself again and store a new pending open.
      auto open = std::exchange(b.openAfterClose_, nullptr);
      open();
    });
    return;
  }

  if (!device->isConnected()) {
    // The status only goes to the log; the channel request below tells the real outcome.
    const bt::IOReturn status = device->openConnection();
    sink_.note("соединение: базовое соединение, код " + std::to_string(status));
  }

  std::shared_ptr<bt::RfcommChannel> opened;
  const bt::IOReturn status = device->openRFCOMMChannelAsync(opened, channelID, weak_from_this());
  // An accepted request without a channel object could never be completed or timed out;
  // it is reported like a refused one rather than left hanging.
  if (status != bt::kSuccess || !opened) {
    failAttempt("не удалось открыть канал (код " + std::to_string(status) + ")",
                TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true);
    return;
  }

  channel_ = opened;
  channelAddress_ = connectedAddress_;

  const int timeoutSeconds = TrelmoLogic::channelOpenTimeoutSeconds(device->isPaired());
  if (timeoutSeconds > kPairedOpenTimeoutSeconds) {
    sink_.note("соединение: телефон не сопряжён — ждём подтверждения сопряжения до " +
               std::to_string(timeoutSeconds) + " с");
  }

  const std::int64_t epoch = attemptEpoch_;
  if (TrelmoLogic::shouldRetryChannelOpen(device->isPaired(), openRetried_)) {
    // Retry check: a paired phone that has not answered yet is reset and asked again, once.
    afterWeak(kRetryCheck, TrelmoLogic::channelOpenRetryDelaySeconds,
              [epoch, opened, channelID, device](Bridge& b) {
                if (!TrelmoLogic::isAttemptCurrent(epoch, b.attemptEpoch_))
                  return b.dropStale("attempt moved on");
                if (b.openRetried_) return b.dropStale("already retried");
                if (b.channelOpened_) return b.dropStale("channel opened");
                if (!b.channel_ || b.channel_ != opened) return b.dropStale("channel moved on");
                b.openRetried_ = true;
                b.sink_.note("соединение: канал " + std::to_string(channelID) +
                             " не открылся за 6 с — сбрасываю соединение и спрашиваю службы "
                             "заново");
                b.channel_.reset();
                b.closingChannels_.push_back(opened);
                opened->closeChannel();

                std::string address = b.connectedAddress_.value_or(std::string());
                const bool repairing = b.repairDone_;
                // Reset step.
                b.afterWeak(kResetStep, kResetAfterRetrySeconds,
                            [epoch, address = std::move(address), device, repairing](Bridge& b2) {
                              if (!TrelmoLogic::isAttemptCurrent(epoch, b2.attemptEpoch_))
                                return b2.dropStale("attempt moved on");
                              if (address.empty() || b2.connectedAddress_ != address)
                                return b2.dropStale("address changed");
                              // The renewed attempt must not wait for the channel it has just
                              // abandoned.
                              b2.closingChannels_.clear();
                              b2.openAfterClose_ = nullptr;
                              b2.reconnectWithFreshQuery(device, address, repairing, epoch);
                            });
              });
  }

  // Open-timeout check.
  afterWeak(kOpenTimeout, static_cast<double>(timeoutSeconds),
            [epoch, opened, timeoutSeconds](Bridge& b) {
              if (!TrelmoLogic::isAttemptCurrent(epoch, b.attemptEpoch_))
                return b.dropStale("attempt moved on");
              if (!b.channel_ || b.channel_ != opened) return b.dropStale("channel moved on");
              if (b.channelOpened_) return b.dropStale("channel opened");
              // Dropped without a close request; a late open-complete for it is a late callback.
              b.channel_.reset();
              b.failAttempt(
                  "телефон не открыл канал за " + std::to_string(timeoutSeconds) +
                      " с — приложение робота запущено и свободно? Если на телефоне был запрос "
                      "сопряжения — подтвердите его",
                  TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true);
            });
}

void Bridge::rfcommChannelOpenComplete(const std::shared_ptr<bt::RfcommChannel>& channel,
                                       bt::IOReturn status) {
  const bool current = channel && channel_ == channel;

  if (status == bt::kSuccess) {
    if (!current) {
      // Abandoned by a retry or a time limit: close it, and ignore its closed callback.
      sink_.note("соединение: канал открылся после отмены — закрываю");
      if (channel) channel->closeChannel();
      return;
    }
    channelOpened_ = true;
    channelFlag_.setChannelOpen(true);
    sink_.emit(
        Event("connected")
            .text("addr", channelAddress_.value_or(connectedAddress_.value_or(std::string()))));
    return;
  }

  if (!current) {
    sink_.note("соединение: отказ открытия отменённой попытки — игнорирую");
    return;
  }

  // After a repair, a refusal from a phone the computer no longer holds a pairing with
  // means the phone still keeps the old one: only the user can make it forget it.
  if (repairDone_) {
    const auto device = stack_.deviceWithAddressString(connectedAddress_.value_or(std::string()));
    if (device && !device->isPaired()) {
      const std::string computer =
          stack_.localizedComputerName().value_or(std::string(kComputerNameFallback));
      failAttempt(
          "Телефон помнит этот ноутбук по старому сопряжению. На телефоне: Настройки → "
          "Bluetooth → «" +
              computer + "» → Забыть (Удалить), затем подключитесь снова",
          TrelmoLogic::reasons::phoneRemembersOldPairing, /*withRecovered=*/true);
      channel_.reset();
      return;
    }
  }

  failAttempt("канал не открылся (код " + std::to_string(status) + ")",
              TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true);
  channel_.reset();
}

void Bridge::rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>& channel) {
  if (!channel) return;

  const auto closing = std::find(closingChannels_.begin(), closingChannels_.end(), channel);
  if (closing != closingChannels_.end()) {
    closingChannels_.erase(closing);
    if (!closingChannels_.empty() || !openAfterClose_) return;
    sink_.note("соединение: прежний канал закрыт, открываю новый через 1,5 с");
    const std::int64_t epoch = attemptEpoch_;
    // Deferred reopen.
    afterWeak(kDeferredReopen, kReopenAfterCloseSeconds, [epoch](Bridge& b) {
      if (!TrelmoLogic::isAttemptCurrent(epoch, b.attemptEpoch_))
        return b.dropStale("attempt moved on");
      if (!b.openAfterClose_) return b.dropStale("no open waiting");
      auto open = std::exchange(b.openAfterClose_, nullptr);
      open();
    });
    return;
  }

  if (channel_ != channel) return;  // a channel we no longer care about

  // The phone closed the current channel.
  channelFlag_.setChannelOpen(false);
  channel_.reset();
  connectedAddress_.reset();
  emitClosed(TrelmoLogic::reasons::phoneClosed, /*withRecovered=*/false);
}

}  // namespace trelmo
