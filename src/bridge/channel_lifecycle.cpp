// Opening the RFCOMM channel to the robot app: waiting for channels still closing, the
// early retry on a paired phone, and the open time limit.
//
// Every block scheduled here belongs to the attempt and is dropped once it has moved on;
// the blocks that concern one channel also capture that channel object and compare it
// with channel_ by identity.
#include <chrono>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {
namespace {

using namespace std::chrono_literals;

// How long an open waits for closing channels to confirm before it goes ahead anyway.
constexpr std::chrono::seconds kCloseWaitLimit = 3s;
// Pause between the retry check and the renewed query.
constexpr std::chrono::milliseconds kResetAfterRetry = 1500ms;

constexpr DelayedWork kCloseWait{"close-wait"};
constexpr DelayedWork kRetryCheck{"retry-check"};
constexpr DelayedWork kResetStep{"reset-step"};
constexpr DelayedWork kOpenTimeout{"open-timeout"};

}  // namespace

void Bridge::openChannel(std::shared_ptr<bt::Device> device, std::uint8_t channelID) {
  // An answer that arrives once the host has gone opens nothing: nobody would use it.
  if (hostGone()) return;
  // A new channel to the phone must not overlap one that is still closing.
  if (!closingChannels_.empty()) {
    openAfterChannelsClose(std::move(device), channelID);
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
                TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true,
                Code::channelOpenRefused, status);
    return;
  }

  channel_ = opened;
  channelAddress_ = connectedAddress_;

  const std::chrono::seconds limit = TrelmoLogic::channelOpenTimeout(device->isPaired());
  if (limit > TrelmoLogic::channelOpenTimeout(/*isPaired=*/true)) {
    sink_.note("соединение: телефон не сопряжён — ждём подтверждения сопряжения до " +
               TrelmoLogic::secondsText(limit));
  }
  if (TrelmoLogic::shouldRetryChannelOpen(device->isPaired(), attempt_.openRetried))
    scheduleRetryCheck(opened, device, channelID);
  scheduleOpenTimeout(opened, limit);
}

void Bridge::openAfterChannelsClose(std::shared_ptr<bt::Device> device, std::uint8_t channelID) {
  // The open runs when the last close is confirmed, or when the close-wait check gives up
  // waiting.
  sink_.note("соединение: жду, пока закроется прежний канал");
  openAfterClose_ = [weak = weak_from_this(), device = std::move(device), channelID] {
    if (auto self = weak.lock()) self->openChannel(device, channelID);
  };
  afterInAttempt(kCloseWait, kCloseWaitLimit, [](Bridge& b) {
    if (!b.openAfterClose_) return b.dropStale("no open waiting");
    b.sink_.note("соединение: прежний канал не подтвердил закрытие за " +
                 TrelmoLogic::secondsText(kCloseWaitLimit) + " — открываю новый");
    b.closingChannels_.clear();
    // Taken out first: the open may defer itself again and store a new pending open.
    auto open = std::exchange(b.openAfterClose_, nullptr);
    open();
  });
}

void Bridge::scheduleRetryCheck(std::shared_ptr<bt::RfcommChannel> opened,
                                std::shared_ptr<bt::Device> device, std::uint8_t channelID) {
  // A paired phone that has not answered yet is reset and asked again, once.
  afterInAttempt(kRetryCheck, TrelmoLogic::channelOpenRetryDelay,
                 [opened = std::move(opened), device = std::move(device), channelID](Bridge& b) {
                   if (b.attempt_.openRetried) return b.dropStale("already retried");
                   if (b.attempt_.channelOpened) return b.dropStale("channel opened");
                   if (!b.channel_ || b.channel_ != opened) return b.dropStale("channel moved on");
                   b.retryOpen(opened, device, channelID);
                 });
}

void Bridge::retryOpen(const std::shared_ptr<bt::RfcommChannel>& opened,
                       std::shared_ptr<bt::Device> device, std::uint8_t channelID) {
  attempt_.openRetried = true;
  attempt_.between = Attempt::Between::linkReset;
  sink_.note("соединение: канал " + std::to_string(channelID) + " не открылся за " +
             TrelmoLogic::secondsText(TrelmoLogic::channelOpenRetryDelay) +
             " — сбрасываю соединение и спрашиваю службы заново");
  channel_.reset();
  closingChannels_.push_back(opened);
  opened->closeChannel();

  afterInAttempt(kResetStep, kResetAfterRetry,
                 [address = connectedAddress_.value_or(std::string()), device = std::move(device),
                  repairing = attempt_.repairDone](Bridge& b) {
                   if (address.empty() || b.connectedAddress_ != address)
                     return b.dropStale("address changed");
                   // The renewed attempt must not wait for the channel it has just abandoned.
                   b.closingChannels_.clear();
                   b.openAfterClose_ = nullptr;
                   b.reconnectWithFreshQuery(device, address, repairing, b.attempt_.epoch);
                 });
}

void Bridge::scheduleOpenTimeout(std::shared_ptr<bt::RfcommChannel> opened,
                                 std::chrono::seconds limit) {
  afterInAttempt(kOpenTimeout, limit, [opened = std::move(opened), limit](Bridge& b) {
    if (!b.channel_ || b.channel_ != opened) return b.dropStale("channel moved on");
    if (b.attempt_.channelOpened) return b.dropStale("channel opened");
    // Dropped without a close request; a late open-complete for it is a late callback.
    b.channel_.reset();
    b.failAttempt("телефон не открыл канал за " + TrelmoLogic::secondsText(limit) +
                      " — приложение робота запущено и свободно? Если на телефоне был запрос "
                      "сопряжения — подтвердите его",
                  TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true,
                  Code::channelOpenTimeout);
  });
}

}  // namespace trelmo
