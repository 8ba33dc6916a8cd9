// The connection policy: time limits, protocol constants, user texts and the pure rules
// the bridge consults at its decision points. No state, no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmo::TrelmoLogic {

// --- Idle watchdog ---
inline constexpr std::chrono::seconds idleTimeout{900};
// True exactly when more than idleTimeout has passed and no channel is open (NaN is never
// greater).
bool shouldExitOnIdle(std::chrono::duration<double> idle, bool channelIsOpen);
// The same rule with another limit than idleTimeout (a test build's short one).
bool shouldExitOnIdle(std::chrono::duration<double> idle, bool channelIsOpen,
                      std::chrono::duration<double> limit);

// --- Constants ---
inline constexpr std::int32_t pageTimeoutStatus = 4;  // HCI 0x04, Page Timeout
inline constexpr std::chrono::seconds channelOpenRetryDelay{6};
inline constexpr std::uint16_t sppServiceClassUUID16 = 0x1101;
inline constexpr std::chrono::seconds sdpRequeryDelay{5};

// --- Texts, byte for byte ---
inline constexpr std::string_view adapterOffReason = "Bluetooth на Маке выключен";
inline constexpr std::string_view noRobotServiceErrorText =
    "Телефон не показал службу робота — перезапустите приложение робота на телефоне и "
    "попробуйте снова";
std::string_view adapterOffErrorText(bool autoReconnect);
std::string_view connectPermissionErrorText(bool isNotDetermined);
std::string_view scanPermissionErrorText(bool isNotDetermined);
// A length of time as the texts give it: whole seconds ("3 с"), or seconds with their
// fraction after a decimal comma ("1,5 с").
std::string secondsText(std::chrono::milliseconds length);

// `closed` reasons.
namespace reasons {
inline constexpr std::string_view adapterOff = adapterOffReason;
inline constexpr std::string_view noPermission = "нет разрешения";
inline constexpr std::string_view unknownAddress = "неизвестный адрес";
inline constexpr std::string_view queryNotStarted = "опрос служб не начался";
inline constexpr std::string_view queryFailed = "опрос служб не удался";
inline constexpr std::string_view querySilent = "опрос служб не ответил";
inline constexpr std::string_view noRobotService = "нет службы робота";
inline constexpr std::string_view channelNotOpened = "канал не открылся";
inline constexpr std::string_view phoneRemembersOldPairing = "телефон помнит старое сопряжение";
inline constexpr std::string_view phoneClosed = "телефон закрыл соединение";
// The drop notice: a later connect with an id ended this channel.
inline constexpr std::string_view supersededByConnect = "канал закрыт новым подключением";
}  // namespace reasons

// --- Service entries ---
struct ServiceEntry {
  std::string name;
  int channel = 0;
  bool hasSppClass = false;
};
struct NamedServiceEntry {
  std::string name;
  int channel = 0;
};

// --- Rules ---
bool shouldRepairStalePairing(bool repairDone, bool isPaired,
                              std::optional<std::int32_t> baseConnectStatus);
bool isRepairAllowed(bool fromApp, bool autoReconnect, std::optional<bool> adapterOn,
                     bool adapterWasOffDuringAttempt);
// The robot's channel: name exactly "VELTORA", else a name whose upper case contains
// "VELTORA", else the first entry with the Serial Port class.
std::optional<int> chooseSppChannel(const std::vector<ServiceEntry>& records);
std::optional<int> chooseSppChannel(const std::vector<NamedServiceEntry>& records);
bool shouldRequeryForMissingService(bool openRetried, bool repairDone);
bool isRecoveredClose(std::string_view reason, bool repairDone);
std::chrono::seconds channelOpenTimeout(bool isPaired);
bool shouldRetryChannelOpen(bool isPaired, bool openRetried);
bool isAttemptCurrent(std::int64_t captured, std::int64_t current);
bool isWatchdogStillOwning(std::int64_t watchdogAttempt, std::int64_t currentAttempt);
std::chrono::seconds sdpSilence(bool openRetried);

}  // namespace trelmo::TrelmoLogic
