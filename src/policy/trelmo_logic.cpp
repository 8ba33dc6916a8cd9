#include "policy/trelmo_logic.h"

#include <cmath>

namespace trelmo::TrelmoLogic {

bool shouldExitOnIdle(std::chrono::duration<double> idle, bool channelIsOpen) {
  return shouldExitOnIdle(idle, channelIsOpen, idleTimeout);
}

bool shouldExitOnIdle(std::chrono::duration<double> idle, bool channelIsOpen,
                      std::chrono::duration<double> limit) {
  // A NaN compares false, so it never counts as past the limit.
  return idle > limit && !channelIsOpen;
}

std::string_view adapterOffErrorText(bool autoReconnect) {
  return autoReconnect
             ? "Bluetooth на этом компьютере выключен — включи его, и я подключусь сам"
             : "Bluetooth на этом компьютере выключен — включи его и нажми «Подключить» ещё раз";
}

std::string_view connectPermissionErrorText(bool isNotDetermined) {
  return isNotDetermined
             ? "macOS спрашивает разрешение на Bluetooth — нажмите «Разрешить» в появившемся "
               "окне и подключитесь снова"
             : "системе запрещён доступ к Bluetooth: Системные настройки → Конфиденциальность → "
               "Bluetooth → Veltora Bluetooth";
}

std::string_view scanPermissionErrorText(bool isNotDetermined) {
  return isNotDetermined
             ? "система ещё не спросила разрешение на Bluetooth — подтвердите его в появившемся "
               "окне и повторите поиск"
             : "системе запрещён доступ к Bluetooth: Системные настройки → Конфиденциальность → "
               "Bluetooth";
}

std::string secondsText(std::chrono::milliseconds length) {
  const auto millis = length.count();
  std::string text = std::to_string(millis / 1000);
  if (const auto fraction = millis % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + (fraction < 0 ? -fraction : fraction)).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "," + digits;
  }
  return text + " с";
}

bool shouldRepairStalePairing(bool repairDone, bool isPaired,
                              std::optional<std::int32_t> baseConnectStatus) {
  return !repairDone && isPaired && baseConnectStatus.has_value() && *baseConnectStatus != 0 &&
         *baseConnectStatus != pageTimeoutStatus;
}

bool isRepairAllowed(bool fromApp, bool autoReconnect, std::optional<bool> adapterOn,
                     bool adapterWasOffDuringAttempt) {
  return fromApp && !autoReconnect && adapterOn.value_or(false) && !adapterWasOffDuringAttempt;
}

namespace {

constexpr std::string_view kRobotServiceName = "VELTORA";

// Upper-cases as Unicode's full case mapping does, as far as finding "VELTORA" goes.
// ASCII letters map to ASCII; of all other characters only U+1E9A (a with right half
// ring) upper-cases to an ASCII letter that can complete the word: its mapping is "A"
// followed by U+02BE. Every other character's mapping either holds no ASCII letter or
// puts one where it cannot continue "VELTORA" (U+1E97 gives "T" and a combining mark,
// the ligatures U+FB05 and U+FB06 give "ST"), so leaving them unchanged finds the same
// matches.
bool upperContainsRobotName(std::string_view name) {
  std::string upper;
  upper.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'a' && c <= 'z') {
      upper.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (name.substr(i, 3) == "\xE1\xBA\x9A") {
      upper.append("A\xCA\xBE");
      i += 2;
    } else {
      upper.push_back(c);
    }
  }
  return upper.find(kRobotServiceName) != std::string::npos;
}

template <typename Entry, typename HasClass>
std::optional<int> choose(const std::vector<Entry>& records, HasClass hasClass) {
  for (const auto& r : records)
    if (r.name == kRobotServiceName) return r.channel;
  for (const auto& r : records)
    if (upperContainsRobotName(r.name)) return r.channel;
  for (const auto& r : records)
    if (hasClass(r)) return r.channel;
  return std::nullopt;
}

}  // namespace

std::optional<int> chooseSppChannel(const std::vector<ServiceEntry>& records) {
  return choose(records, [](const ServiceEntry& r) { return r.hasSppClass; });
}

std::optional<int> chooseSppChannel(const std::vector<NamedServiceEntry>& records) {
  return choose(records, [](const NamedServiceEntry&) { return false; });
}

bool shouldRequeryForMissingService(bool openRetried, bool repairDone) {
  return !openRetried && !repairDone;
}

bool isRecoveredClose(std::string_view reason, bool repairDone) {
  if (reason == reasons::noRobotService) return true;
  if (reason == reasons::phoneRemembersOldPairing) return true;
  if (reason == reasons::channelNotOpened) return repairDone;
  if (reason == reasons::queryFailed) return repairDone;
  if (reason == reasons::queryNotStarted) return repairDone;
  return false;
}

std::chrono::seconds channelOpenTimeout(bool isPaired) {
  return std::chrono::seconds(isPaired ? 15 : 60);
}

bool shouldRetryChannelOpen(bool isPaired, bool openRetried) {
  return isPaired && !openRetried;
}

bool isAttemptCurrent(std::int64_t captured, std::int64_t current) {
  return captured == current;
}

bool isWatchdogStillOwning(std::int64_t watchdogAttempt, std::int64_t currentAttempt) {
  return watchdogAttempt == currentAttempt;
}

std::chrono::seconds sdpSilence(bool openRetried) {
  return std::chrono::seconds(openRetried ? 12 : 10);
}

}  // namespace trelmo::TrelmoLogic
