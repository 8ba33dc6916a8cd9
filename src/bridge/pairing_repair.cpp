// Removal of a pairing the phone no longer accepts, and the re-connect that pairs anew.
#include <chrono>
#include <string>

#include "bridge/bridge.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

namespace {

// Time the stack gets to forget the pairing before the attempt connects again.
constexpr Duration kReconnectAfterRemove = std::chrono::milliseconds(1500);
constexpr DelayedWork kRepairReconnect{"repair-reconnect"};

constexpr std::string_view kRepairingNote =
    "соединение: телефон в зоне, но не принимает старое сопряжение — удаляю его на Маке и "
    "сопрягаюсь заново";
// Recent macOS versions have been seen to accept "remove" and keep the pairing; then only
// the user can delete it.
constexpr std::string_view kPairingStayedNote =
    "соединение: сопряжение на Маке не удалилось — удалите телефон в настройках Bluetooth "
    "этого Мака и подключитесь снова";
// Shown to the user on either transport, so it is an event rather than a diagnostic line.
constexpr std::string_view kConfirmNewPairingText =
    "сопряжение устарело — подтвердите новое сопряжение на телефоне";

}  // namespace

bool Bridge::repairStalePairing(const std::shared_ptr<bt::Device>& device,
                                const std::string& address) {
  // Once per attempt, and only a pairing the computer holds can be stale. Never once the
  // host has gone: the user would be left with a removed pairing and no new one.
  if (attempt_.repairDone || hostGone()) return false;
  if (!device->isPaired()) return false;

  probeAdapter();
  const std::optional<bool> adapterOn = stack_.hostControllerPoweredOn();
  // The repair needs the user at the phone: never on the host's own reconnects, never
  // with an adapter that is or was off or whose power is unknown.
  if (!TrelmoLogic::isRepairAllowed(/*fromApp=*/true, attempt_.autoReconnect, adapterOn,
                                    attempt_.adapterWasOff)) {
    sink_.note(std::string("соединение: сопряжение не трогаю — ") +
               (attempt_.autoReconnect ? "автоматическое переподключение"
                                       : "адаптер Bluetooth был выключен или питание неизвестно"));
    return false;
  }

  // A page that worked (the keys are fine) or timed out (the phone is away) says nothing
  // about the pairing; neither does a link that was already up.
  const std::optional<std::int32_t> baseStatus = attempt_.baseConnectStatus;
  if (!TrelmoLogic::shouldRepairStalePairing(attempt_.repairDone, device->isPaired(), baseStatus)) {
    const std::string base = baseStatus.has_value() ? "дало код " + std::to_string(*baseStatus)
                                                    : std::string("уже было");
    sink_.note("соединение: сопряжение не трогаю — базовое соединение " + base +
               ", ключи в порядке или телефон вне зоны");
    return false;
  }

  if (!device->respondsToRemove()) {
    // repairDone stays clear: a later failure of this attempt asks again.
    sink_.note("соединение: удалить сопряжение нечем (нет метода remove)");
    return false;
  }

  attempt_.repairDone = true;
  attempt_.between = Attempt::Between::pairingReset;
  sink_.note(kRepairingNote);
  sink_.emit(Event("note").text("text", std::string(kConfirmNewPairingText)));
  if (device->isConnected()) device->closeConnection();
  device->remove();
  // Asked again: "remove" reports nothing, and the re-connect below goes ahead either way.
  if (device->isPaired()) sink_.note(kPairingStayedNote);

  // A host disconnect or a new attempt in the meantime leaves the pairing removed and
  // ends here.
  afterInAttempt(kRepairReconnect, kReconnectAfterRemove, [address](Bridge& self) {
    if (!self.connectedAddress_.has_value() || *self.connectedAddress_ != address)
      return self.dropStale("address changed");
    self.connect(address, ConnectOptions::afterRepair());
  });
  return true;
}

}  // namespace trelmo
