// The stable codes of the protocol: one per cause that `error` and `closed` report, and
// those of `done` and `rejected`. A host reads these rather than the Russian texts, so a
// code, once released, is never renamed or reused for another cause.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace trelmo {

enum class Code {
  // Bluetooth access: the system has not asked the user yet (the prompt is up), or it was
  // refused.
  permissionPending,
  permissionDenied,
  // The adapter is off when a connect comes to its gate: the connect is refused, and an
  // open channel of an earlier connect stays open.
  adapterOff,
  // The adapter was found off during an attempt that had passed its gates: whatever the
  // attempt had, the channel before it included, is gone.
  adapterLost,
  // The stack knows no device for the address.
  unknownAddress,
  // The service query: refused at its start, never answered, or answered with a failure.
  serviceQueryNotStarted,
  serviceQuerySilent,
  serviceQueryFailed,
  // The phone answered without the robot app's serial service.
  noRobotService,
  // The channel open: refused at the request, failed at completion, or not completed in
  // time.
  channelOpenRefused,
  channelOpenFailed,
  channelOpenTimeout,
  // The phone still holds the pairing that the computer removed.
  stalePairing,
  // The open channel ended from the phone's side.
  phoneClosed,
  // A piece of a `send` could not be written.
  writeFailed,
  // A `send` with an id while there is no channel.
  noChannel,
  // The search could not start.
  scanNotStarted,
  // `done`: a later command replaced this one before it ended.
  superseded,
  // `rejected`: the command is unknown, lacks a required text key, or carries a `b64` that
  // is not base64.
  unknownCommand,
  missingField,
  badBase64,
  // `rejected`: the host's input has ended, so no new Bluetooth work (a scan, a stop of
  // one, a connection) is started for it.
  inputEnded,
  // `rejected`: memory ran out while the command was being carried out.
  outOfMemory,
};

// Every code with its name on the wire, in the order of the enum.
inline constexpr std::array<std::pair<Code, std::string_view>, 23> kCodeNames{{
    {Code::permissionPending, "permission-pending"},
    {Code::permissionDenied, "permission-denied"},
    {Code::adapterOff, "adapter-off"},
    {Code::adapterLost, "adapter-lost"},
    {Code::unknownAddress, "unknown-address"},
    {Code::serviceQueryNotStarted, "service-query-not-started"},
    {Code::serviceQuerySilent, "service-query-silent"},
    {Code::serviceQueryFailed, "service-query-failed"},
    {Code::noRobotService, "no-robot-service"},
    {Code::channelOpenRefused, "channel-open-refused"},
    {Code::channelOpenFailed, "channel-open-failed"},
    {Code::channelOpenTimeout, "channel-open-timeout"},
    {Code::stalePairing, "stale-pairing"},
    {Code::phoneClosed, "phone-closed"},
    {Code::writeFailed, "write-failed"},
    {Code::noChannel, "no-channel"},
    {Code::scanNotStarted, "scan-not-started"},
    {Code::superseded, "superseded"},
    {Code::unknownCommand, "unknown-command"},
    {Code::missingField, "missing-field"},
    {Code::badBase64, "bad-base64"},
    {Code::inputEnded, "input-ended"},
    {Code::outOfMemory, "out-of-memory"},
}};

constexpr bool codeNamesInEnumOrder() {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (static_cast<std::size_t>(kCodeNames[i].first) != i) return false;
  return true;
}
static_assert(codeNamesInEnumOrder());

constexpr std::string_view codeName(Code code) {
  return kCodeNames[static_cast<std::size_t>(code)].second;
}

// The optional behaviours of protocol 2, as `ready` lists them.
inline constexpr int kProtocolVersion = 2;
inline constexpr std::array<std::string_view, 5> kFeatures{"error-codes", "request-ids", "status",
                                                           "send-ack", "drop-notice"};

}  // namespace trelmo
