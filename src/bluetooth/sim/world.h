// The situation a simulated Bluetooth stack plays: the adapter, the permission, and each
// device with the answers it gives, in order. Built in code by tests, or read from a
// JSON world file (docs/sim-world.md). Times are seconds on the executor's clock, counted
// from the moment the stack is created unless a field says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bluetooth/bluetooth.h"

namespace trelmo::sim {

struct PowerChange {
  double atSeconds = 0;
  bool on = true;

  bool operator==(const PowerChange&) const = default;
};

struct AdapterSpec {
  bool controllerPresent = true;
  bool poweredOn = true;
  std::vector<PowerChange> powerChanges;  // applied at their times, in order
  int authorization = bt::kAuthorizationAllowed;
  // What the user answers to the permission prompt (the new authorisation value), and
  // how long after the prompt appears; no answer: the prompt stays unanswered.
  std::optional<int> promptAnswer;
  double promptAnswerAfterSeconds = 2.0;
  std::optional<std::string> computerName = std::string("MacBook Air");
  // Inquiry conduct.
  bool inquiryCanBeMade = true;            // false: makeInquiry gives null
  bt::IOReturn inquiryStartStatus = 0;     // non-zero: start() refuses
  bool inquiryHonoursLength = true;        // completes by itself after its length
  bool reportsCompletionAfterStop = true;  // a stopped inquiry reports aborted completion

  bool operator==(const AdapterSpec&) const = default;
};

// One SDP record of a phone.
struct RecordSpec {
  std::optional<std::string> name;
  std::optional<int> rfcommChannel;  // none: getRFCOMMChannelID fails
  bool serialPortClass = false;      // lists the 16-bit Serial Port class 0x1101

  bool operator==(const RecordSpec&) const = default;
};

// What one SDP query does.
struct QuerySpec {
  enum class Kind { Answer, Silent, Fail, Refuse };
  Kind kind = Kind::Answer;
  double afterSeconds = 0.4;        // Answer and Fail: delay of the completion
  bt::IOReturn status = 0;          // Fail: completion status; Refuse: performSDPQuery's status
  std::vector<RecordSpec> records;  // Answer: the records (empty: `services` gives none)
  bool noServicesList = false;      // Answer: `services` gives no list at all

  bool operator==(const QuerySpec&) const = default;
};

// What one baseband page does: its result, and how long it holds the main thread.
struct PageSpec {
  bt::IOReturn status = 0;
  double seconds = 0.2;

  bool operator==(const PageSpec&) const = default;
};

// What one RFCOMM open does.
struct OpenSpec {
  enum class Kind { Open, Fail, Refuse, Silent };
  Kind kind = Kind::Open;
  double afterSeconds = 0.3;  // Open and Fail: delay of the open-complete callback
  bt::IOReturn status = 0;    // Fail: completion status; Refuse: the request's status

  bool operator==(const OpenSpec&) const = default;
};

// Bytes the phone's app sends by itself, `atSeconds` after the channel opened.
struct ScriptedSend {
  double atSeconds = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const ScriptedSend&) const = default;
};

struct DeviceSpec {
  std::string address;  // as addressString gives it, e.g. "a4-c1-38-0f-22-10"
  std::optional<std::string> name;
  std::uint32_t classOfDevice = 0;
  bool paired = false;
  bool connected = false;                   // baseband link already up at start
  std::optional<double> foundAfterSeconds;  // found by inquiry this long after its start
  // The name is not known when the device is found: the inquiry learns it this long after
  // finding it and reports the update (while it runs and name updates are on). Until then
  // `name` gives none.
  std::optional<double> nameAfterSeconds;

  // Baseband page.
  bt::IOReturn openConnectionStatus = 0;
  double openConnectionSeconds = 0.2;
  // Pages in order; the last one repeats. Empty: every page gives openConnectionStatus
  // after openConnectionSeconds. A page while the link is up, or with the adapter off,
  // does not use up an entry.
  std::vector<PageSpec> pages;
  // closeConnection: the link reads as down this long after the call.
  double disconnectSeconds = 0.3;

  // SDP queries in order; the last one repeats. Empty: every query is silent.
  std::vector<QuerySpec> queries;

  // A phone that forgot the pairing the computer still holds: while the computer holds it
  // the page gives `stalePageStatus` and every query is silent. After "remove" the device
  // is unpaired; once it opens a channel unpaired it counts as paired again when
  // `pairsAgainAfterRemove`, else it keeps failing opens with `staleOpenStatus`.
  bool rejectsStoredPairing = false;
  bt::IOReturn stalePageStatus = 0x0B;  // made-up but distinct from 0 and 4
  bool pairsAgainAfterRemove = true;
  bt::IOReturn staleOpenStatus = -536870212;  // kIOReturnError
  bool offersRemove = true;
  bool removeUnpairs = true;

  // RFCOMM opens in order; the last one repeats. Empty: every open succeeds after 0.3 s.
  std::vector<OpenSpec> opens;
  std::optional<double> closeConfirmedAfterSeconds = 0.1;  // none: never confirmed
  std::uint16_t mtu = 990;

  enum class App { Echo, Silent };
  App app = App::Echo;
  double echoAfterSeconds = 0.02;
  std::vector<ScriptedSend> sends;
  std::optional<double> phoneClosesAfterSeconds;  // after the channel opened
  std::vector<int> failingWrites;                 // 0-based indices of writeSync calls that fail
  bt::IOReturn writeFailStatus = -536870185;      // kIOReturnNotResponding

  bool operator==(const DeviceSpec&) const = default;
};

struct World {
  AdapterSpec adapter;
  std::vector<DeviceSpec> devices;
  // A well-formed address not in the world: unpaired, not connected, its page times out
  // (status 4) after this long.
  double unknownPageTimeoutSeconds = 5.12;

  bool operator==(const World&) const = default;
};

// The world used when no world file is named: a paired phone whose robot app offers the
// "VELTORA" serial service and echoes, a paired phone without the service, an unpaired
// device found by inquiry.
World defaultWorld();

// The range of every time a world file names, in seconds (a delay, or a moment counted
// from the start): from 0 to this. It keeps every time far inside the executor's clock range.
inline constexpr double kMaxWorldSeconds = 1'000'000;

// The largest world file read: far beyond any world written by hand or generated for a
// test (80,000 devices take about 10 MiB), and small enough to hold while it is parsed.
inline constexpr std::size_t kMaxWorldFileBytes = std::size_t{64} << 20;

// Reads a world file. On failure `error` says what is wrong (the caller names the file).
struct WorldLoad {
  std::optional<World> world;
  std::string error;
};
WorldLoad loadWorldFile(const std::string& path);
WorldLoad parseWorld(std::string_view json);

}  // namespace trelmo::sim
