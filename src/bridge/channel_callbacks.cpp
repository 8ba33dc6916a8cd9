// The channel's open-complete and closed callbacks.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {
namespace {

// Pause between the last close confirmation and the deferred open.
constexpr std::chrono::milliseconds kReopenAfterClose{1500};
constexpr DelayedWork kDeferredReopen{"deferred-reopen"};

constexpr std::string_view kComputerNameFallback = "этот Мак";
constexpr std::string_view kClosedBeforeOpenText = "канал закрылся, не успев открыться";

}  // namespace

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
    attempt_.channelOpened = true;
    channelFlag_.setChannelOpen(true);
    sink_.emit(
        Event("connected")
            .text("addr", channelAddress_.value_or(connectedAddress_.value_or(std::string())))
            .id(attemptId_.take()));
    return;
  }
  if (!current) {
    sink_.note("соединение: отказ открытия отменённой попытки — игнорирую");
    return;
  }
  refuseOpen(status);
}

void Bridge::refuseOpen(bt::IOReturn status) {
  // After a repair, a refusal from a phone the computer no longer holds a pairing with
  // means the phone still keeps the old one: only the user can make it forget it.
  if (attempt_.repairDone) {
    const auto device = stack_.deviceWithAddressString(connectedAddress_.value_or(std::string()));
    if (device && !device->isPaired()) {
      const std::string computer =
          stack_.localizedComputerName().value_or(std::string(kComputerNameFallback));
      failAttempt(
          "Телефон помнит этот ноутбук по старому сопряжению. На телефоне: Настройки → "
          "Bluetooth → «" +
              computer + "» → Забыть (Удалить), затем подключитесь снова",
          TrelmoLogic::reasons::phoneRemembersOldPairing, /*withRecovered=*/true,
          Code::stalePairing, status);
      channel_.reset();
      return;
    }
  }
  failAttempt("канал не открылся (код " + std::to_string(status) + ")",
              TrelmoLogic::reasons::channelNotOpened, /*withRecovered=*/true,
              Code::channelOpenFailed, status);
  channel_.reset();
}

void Bridge::rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>& channel) {
  if (!channel) return;

  const auto closing = std::find(closingChannels_.begin(), closingChannels_.end(), channel);
  if (closing != closingChannels_.end()) {
    closingChannels_.erase(closing);
    if (!closingChannels_.empty() || !openAfterClose_) return;
    sink_.note("соединение: прежний канал закрыт, открываю новый через " +
               TrelmoLogic::secondsText(kReopenAfterClose));
    afterInAttempt(kDeferredReopen, kReopenAfterClose, [](Bridge& b) {
      if (!b.openAfterClose_) return b.dropStale("no open waiting");
      auto open = std::exchange(b.openAfterClose_, nullptr);
      open();
    });
    return;
  }

  if (channel_ != channel) return;  // a channel we no longer care about

  // The flag, not the attempt's own mark: a connect refused at a gate begins a new attempt
  // but leaves an open channel open.
  if (!channelFlag_.isChannelOpen()) {
    // The channel ended before it opened (the adapter went off, or the phone gave up): the
    // attempt has failed, and says so with `error` before `closed`, like any failure.
    channel_.reset();
    if (failIfAdapterWasOff()) return;
    failAttempt(std::string(kClosedBeforeOpenText), TrelmoLogic::reasons::channelNotOpened,
                /*withRecovered=*/true, Code::channelOpenFailed);
    return;
  }

  // The phone closed the current channel.
  channelFlag_.setChannelOpen(false);
  channel_.reset();
  connectedAddress_.reset();
  emitClosed(TrelmoLogic::reasons::phoneClosed, /*withRecovered=*/false, Code::phoneClosed);
}

}  // namespace trelmo
