#include "bridge_invariants.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "support/recording_sink.h"

namespace trelmo::testing {
namespace {

// The texts the host app tells apart. Written out here rather than taken from the
// policy, so a changed text is caught.
constexpr std::string_view kWriteFailed = "запись в канал не удалась";
constexpr std::string_view kScanStartFailed = "не удалось начать опрос эфира";
constexpr std::string_view kScanNotAskedYet =
    "система ещё не спросила разрешение на Bluetooth — подтвердите его в появившемся окне и "
    "повторите поиск";
constexpr std::string_view kScanDenied =
    "системе запрещён доступ к Bluetooth: Системные настройки → Конфиденциальность → Bluetooth";
constexpr std::string_view kConfirmNewPairing =
    "сопряжение устарело — подтвердите новое сопряжение на телефоне";
constexpr std::string_view kPhoneClosed = "телефон закрыл соединение";
constexpr std::string_view kPhoneRemembers = "телефон помнит старое сопряжение";

constexpr std::string_view kGatesPassedPrefix = "соединение: сопряжён=";
// The starts of the bridge's own re-connects: the fresh re-query for a missing service,
// the reset of a channel that did not open in 6 s, and (as an event) the pairing repair.
constexpr std::string_view kFreshQueryNote =
    "соединение: в ответе нет службы робота — сбрасываю соединение и спрашиваю заново";
constexpr std::string_view kChannelResetMark = " не открылся за 6 с — сбрасываю соединение";
constexpr std::string_view kScanRefusedPrefix = "опрос эфира: отказ, состояние разрешения ";
// The only connection notes a late callback of an abandoned attempt may still write.
constexpr std::string_view kLateOpenNote = "соединение: канал открылся после отмены — закрываю";
constexpr std::string_view kLateRefusalNote =
    "соединение: отказ открытия отменённой попытки — игнорирую";

// The scan deadline may run late by one task that held the main thread (a baseband page
// of at most a few seconds).
constexpr double kDeadlineSlackSeconds = 11.0;
constexpr double kScanDeadlineGraceSeconds = 3.0;
// Times in the trace are the executor's clock read as seconds; sums of them may differ in
// the last digits.
constexpr double kSameMomentSeconds = 0.001;

enum class Recovered { Absent, False, True, RepairDone };

const std::map<std::string_view, Recovered>& closedReasons() {
  static const std::map<std::string_view, Recovered> reasons = {
      {"Bluetooth на Маке выключен", Recovered::Absent},
      {"нет разрешения", Recovered::Absent},
      {"неизвестный адрес", Recovered::Absent},
      {"опрос служб не начался", Recovered::RepairDone},
      {"опрос служб не удался", Recovered::RepairDone},
      {"опрос служб не ответил", Recovered::False},
      {"нет службы робота", Recovered::True},
      {"канал не открылся", Recovered::RepairDone},
      {kPhoneRemembers, Recovered::True},
      {kPhoneClosed, Recovered::Absent},
  };
  return reasons;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

const std::string* textOf(const Event& event, std::string_view key) {
  const EventValue* value = event.find(key);
  return value ? std::get_if<std::string>(value) : nullptr;
}

bool isEvent(const TraceEntry& entry, std::string_view type) {
  return entry.kind == TraceEntry::Kind::Event && entry.event->type == type;
}

bool isScanError(const std::string& text) {
  return text == kScanStartFailed || text == kScanNotAskedYet || text == kScanDenied;
}

// What may still be written while no host attempt exists (before the first connect, or
// after a disconnect with no newer connect): the scan's and the pair request's output, and
// the notes of late callbacks of abandoned channels.
bool allowedWithoutAttempt(const TraceEntry& entry) {
  if (entry.kind == TraceEntry::Kind::Note) {
    return startsWith(entry.text, "опрос эфира: ") || startsWith(entry.text, "сопряжение: ") ||
           entry.text == kLateOpenNote || entry.text == kLateRefusalNote;
  }
  const Event& e = *entry.event;
  if (e.type == "device" || e.type == "scan-done" || e.type == "pair-result") return true;
  if (e.type == "error") {
    const std::string* text = textOf(e, "error");
    return text && isScanError(*text);
  }
  return false;
}

std::int64_t inquiryLength(std::int64_t requested) {
  return std::clamp<std::int64_t>(requested, 1, 30);
}

std::string fmt(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace

std::string TraceEntry::render() const {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%8.3f ", atSeconds);
  std::string line = stamp;
  switch (kind) {
    case Kind::Step:
      return line + ">> " + text;
    case Kind::Note:
      line += "note: " + text;
      break;
    case Kind::Event:
      line += RecordingSink::render(*event);
      break;
  }
  return line + (channelOpen ? "   [open]" : "");
}

TraceEntry TraceSink::entry(TraceEntry::Kind kind) const {
  TraceEntry e;
  e.atSeconds = FractionalSeconds(executor_.now().time_since_epoch()).count();
  e.kind = kind;
  e.step = step_;
  e.channelOpen = flag_.isChannelOpen();
  return e;
}

void TraceSink::emit(const Event& event) {
  TraceEntry e = entry(TraceEntry::Kind::Event);
  e.event = event;
  entries_.push_back(std::move(e));
}

void TraceSink::note(std::string_view text) {
  TraceEntry e = entry(TraceEntry::Kind::Note);
  e.text = std::string(text);
  entries_.push_back(std::move(e));
}

void TraceSink::beginStep(int index, const Step& step) {
  step_ = index;
  TraceEntry e = entry(TraceEntry::Kind::Step);
  e.text = step.describe();
  entries_.push_back(std::move(e));
}

std::vector<std::string> checkInvariants(const RandomScenario& scenario,
                                         const std::vector<TraceEntry>& trace, const RunEnd& end,
                                         RuleReach* reach) {
  RuleReach unused;
  RuleReach& met = reach ? *reach : unused;
  std::vector<std::string> violations;
  auto violate = [&violations](std::size_t at, const std::string& what) {
    violations.push_back("entry " + std::to_string(at) + ": " + what);
  };

  // The output of each step, written while the step ran.
  std::map<int, std::vector<const TraceEntry*>> byStep;
  for (const TraceEntry& e : trace) {
    if (e.kind != TraceEntry::Kind::Step && e.step >= 0) byStep[e.step].push_back(&e);
  }

  // The model of what the host may know, rebuilt from the trace alone.
  bool channelOpen = false;                   // the channel-open flag
  std::optional<std::string> attemptAddress;  // the address of the current attempt
  bool noAttempt = true;                      // before any connect, or after a disconnect
  bool repaired = false;                      // a pairing was removed in this host attempt
  bool scanRunning = true;                    // a new bridge counts as scanning until a scan ends
  bool scanEverStarted = false;
  double scanDeadline = 0;
  bool connectUnanswered = false;
  int ownReconnectsAllowed = 0;     // re-connects the bridge has started in this attempt
  bool openedSinceConnect = false;  // connected since the latest connect or closed
  bool flagMismatchReported = false;
  bool lateScanReported = false;

  // The host's view of its attempts and channels.
  bool everConnected = false;
  bool closedSinceConnected = false;  // told `closed` since the last connected (a gate stop's
                                      // while a channel is open leaves the channel)
  bool attemptClosed = false;         // told `closed` since the latest host connect
  bool attemptConnected = false;      // told `connected` since the latest host connect
  bool gatesPassedInStep = false;     // the running host connect has passed its gates
  bool overEarlierAttempt = false;    // it began while an earlier attempt was unanswered or open
  // The latest scan that passed its gate: when it started, how long its inquiry runs, and
  // whether it was stopped (stop-scan, or a scan deadline falling while it ran).
  double scanStart = 0;
  double scanLength = 0;
  bool scanStopped = false;
  std::vector<double> scanDeadlines;  // of every scan started, in start order

  for (std::size_t i = 0; i < trace.size(); ++i) {
    const TraceEntry& entry = trace[i];
    const TraceEntry* next = i + 1 < trace.size() ? &trace[i + 1] : nullptr;
    const TraceEntry* prev = i > 0 ? &trace[i - 1] : nullptr;

    if (entry.kind == TraceEntry::Kind::Step) {
      const Step& step = scenario.steps[static_cast<std::size_t>(entry.step)];
      const std::vector<const TraceEntry*>& out = byStep[entry.step];
      switch (step.op) {
        case Step::Op::Connect:
          noAttempt = false;
          repaired = false;
          overEarlierAttempt = connectUnanswered || channelOpen;
          connectUnanswered = true;
          ownReconnectsAllowed = 0;
          openedSinceConnect = false;
          attemptClosed = false;
          attemptConnected = false;
          gatesPassedInStep = false;
          break;
        case Step::Op::Disconnect:
          noAttempt = true;
          channelOpen = false;
          attemptAddress.reset();
          connectUnanswered = false;
          if (!out.empty()) violate(i, "disconnect wrote something");
          break;
        case Step::Op::StopScan:
          if (!out.empty()) violate(i, "stop-scan wrote something");
          scanStopped = true;
          break;
        case Step::Op::Pair: {
          const bool one = out.size() == 2 && out[0]->kind == TraceEntry::Kind::Note &&
                           isEvent(*out[1], "pair-result");
          const std::string* addr = one ? textOf(*out[1]->event, "addr") : nullptr;
          const EventValue* ok = one ? out[1]->event->find("ok") : nullptr;
          if (!addr || *addr != step.address || !ok || *ok != EventValue(true)) {
            violate(i,
                    "pair is not answered by one note and pair-result with the address, ok=true");
          }
          break;
        }
        case Step::Op::Send:
          if (everConnected && closedSinceConnected) ++met.bytesAfterClosed;
          if (!step.validPayload && !out.empty())
            violate(i, "a send that is not base64 wrote something");
          for (const TraceEntry* e : out) {
            const std::string* text = e->event ? textOf(*e->event, "error") : nullptr;
            if (!text || *text != kWriteFailed)
              violate(i, "a send wrote more than the write error");
          }
          if (out.size() > 1) violate(i, "a send reported its failure more than once");
          break;
        case Step::Op::Scan: {
          const bool refused = std::any_of(out.begin(), out.end(), [](const TraceEntry* e) {
            return e->kind == TraceEntry::Kind::Note && startsWith(e->text, kScanRefusedPrefix);
          });
          if (refused) {
            const bool ended = std::any_of(out.begin(), out.end(), [](const TraceEntry* e) {
              return isEvent(*e, "scan-done");
            });
            if (ended != scanRunning) {
              violate(i, scanRunning ? "a refused scan did not end the running scan"
                                     : "a refused scan reported the end of a scan already ended");
            }
          } else {
            if (scanRunning && scanEverStarted) ++met.scansOverScan;
            scanRunning = true;
            scanEverStarted = true;
            scanStart = entry.atSeconds;
            scanLength = static_cast<double>(inquiryLength(step.seconds));
            scanStopped = false;
            scanDeadline = scanStart + scanLength + kScanDeadlineGraceSeconds;
            scanDeadlines.push_back(scanDeadline);
          }
          break;
        }
        case Step::Op::PhoneSends:
          if (everConnected && closedSinceConnected) ++met.bytesAfterClosed;
          [[fallthrough]];
        case Step::Op::PhoneCloses:
          if (!out.empty())
            violate(i, "the phone's own action was answered at once, not through the executor");
          break;
      }
      continue;
    }

    if (scanRunning && scanEverStarted && !lateScanReported &&
        entry.atSeconds > scanDeadline + kDeadlineSlackSeconds) {
      violate(i, "the scan is still running after its deadline at " + fmt(scanDeadline));
      lateScanReported = true;
    }
    if (noAttempt && !allowedWithoutAttempt(entry)) {
      violate(i, "written while no host attempt exists: " + entry.render());
    }

    if (entry.kind == TraceEntry::Kind::Note) {
      if (entry.text.find(kChannelResetMark) != std::string::npos && openedSinceConnect) {
        violate(i, "a channel that opened is reset as if it had not");
      }
      if (startsWith(entry.text, kGatesPassedPrefix)) {
        openedSinceConnect = false;
        const bool byHost =
            entry.step >= 0 &&
            scenario.steps[static_cast<std::size_t>(entry.step)].op == Step::Op::Connect;
        if (byHost) {
          const std::string& address = scenario.steps[static_cast<std::size_t>(entry.step)].address;
          // The earlier attempt and its channel, if any, are dropped first, also for the
          // same phone.
          channelOpen = false;
          attemptAddress = address;
          gatesPassedInStep = true;
        } else if (!attemptAddress) {
          violate(i, "the bridge re-connected on its own with no attempt address");
        } else if (--ownReconnectsAllowed < 0) {
          violate(i, "a re-connect the current host attempt never started");
        }
      } else if (entry.text == kFreshQueryNote ||
                 entry.text.find(kChannelResetMark) != std::string::npos) {
        ++ownReconnectsAllowed;
      }
    } else {
      const Event& e = *entry.event;
      if (e.type == "error") {
        const std::string* text = textOf(e, "error");
        if (!text) {
          violate(i, "error without a text");
        } else if (*text == kWriteFailed) {
          // A failed write is reported alone.
        } else if (*text == kScanStartFailed) {
          if (!next || !isEvent(*next, "scan-done"))
            violate(i, "a scan that did not start is not ended at once");
        } else if (isScanError(*text)) {
          if (next && isEvent(*next, "closed")) violate(i, "a refused scan is followed by closed");
        } else if (!next || !isEvent(*next, "closed")) {
          violate(i, "error not followed at once by closed: " + *text);
        }
      } else if (e.type == "closed") {
        const std::string* reason = textOf(e, "reason");
        const auto known = reason ? closedReasons().find(*reason) : closedReasons().end();
        if (known == closedReasons().end()) {
          violate(i, "closed with a reason outside the fixed list");
        } else {
          const EventValue* recovered = e.find("recovered");
          const bool* value = recovered ? std::get_if<bool>(recovered) : nullptr;
          switch (known->second) {
            case Recovered::Absent:
              if (recovered) violate(i, "closed carries recovered for a reason that has none");
              break;
            case Recovered::False:
            case Recovered::True:
            case Recovered::RepairDone: {
              const bool expected = known->second == Recovered::True ||
                                    (known->second == Recovered::RepairDone && repaired);
              if (!value) {
                violate(i, "closed lacks recovered for a reason that carries it");
              } else if (*value != expected) {
                violate(i, "closed has recovered=" + std::string(*value ? "true" : "false") +
                               ", the rule gives " + (expected ? "true" : "false"));
              }
              break;
            }
          }
          if (*reason != kPhoneClosed) {
            const std::string* before =
                prev && isEvent(*prev, "error") ? textOf(*prev->event, "error") : nullptr;
            if (!before || *before == kWriteFailed || isScanError(*before)) {
              violate(i, "closed of a failure without its error right before it");
            }
          } else {
            channelOpen = false;
            attemptAddress.reset();
          }
          if (*reason == kPhoneRemembers && !repaired) {
            violate(i, "the old-pairing diagnosis without a pairing repair in the attempt");
          }
        }
        // A host connect stopped at a gate ends its own attempt and the one before it, but
        // a channel already open stays open and keeps relaying.
        const bool gateStop =
            entry.step >= 0 &&
            scenario.steps[static_cast<std::size_t>(entry.step)].op == Step::Op::Connect &&
            !gatesPassedInStep;
        if (gateStop && overEarlierAttempt) ++met.gateStopsOverAttempt;
        if (!(gateStop && channelOpen)) {
          channelOpen = false;
          closedSinceConnected = true;
        }
        attemptClosed = true;
        connectUnanswered = false;
        openedSinceConnect = false;
      } else if (e.type == "connected") {
        openedSinceConnect = true;
        const std::string* addr = textOf(e, "addr");
        if (!addr || addr->empty()) {
          violate(i, "connected with an empty address");
        } else if (*addr != attemptAddress.value_or(std::string())) {
          violate(i, "connected names another address than the attempt's (" +
                         attemptAddress.value_or("none") + ")");
        }
        if (attemptClosed) violate(i, "connected for an attempt the host was already told closed");
        if (attemptConnected) violate(i, "a second connected in one host attempt");
        attemptConnected = true;
        if (overEarlierAttempt) ++met.connectedOverEarlierAttempt;
        channelOpen = true;
        everConnected = true;
        closedSinceConnected = false;
        connectUnanswered = false;
      } else if (e.type == "data") {
        if (closedSinceConnected) violate(i, "data after closed, before a new connected");
        if (!channelOpen) violate(i, "data while no channel is open");
      } else if (e.type == "scan-done") {
        if (!scanRunning) violate(i, "scan-done for a scan that had already ended");
        // The end of the latest scan that passed its gate comes only once its inquiry has
        // ended or been stopped: it did not start (its error comes first), it ran its length,
        // stop-scan or a scan deadline stopped it, or a refused scan ended it (it reports
        // the end of the running scan by design).
        const bool startFailed = prev && isEvent(*prev, "error") && textOf(*prev->event, "error") &&
                                 *textOf(*prev->event, "error") == kScanStartFailed;
        const bool byRefusedScan =
            entry.step >= 0 &&
            scenario.steps[static_cast<std::size_t>(entry.step)].op == Step::Op::Scan &&
            !startFailed;
        const bool ranItsLength = scenario.world.adapter.inquiryHonoursLength &&
                                  entry.atSeconds + kSameMomentSeconds >= scanStart + scanLength;
        // A deadline due a little before the scan started may still fire after it, when a
        // page held the main thread over its moment; it then stops the new scan's inquiry.
        const bool deadlineFell =
            std::any_of(scanDeadlines.begin(), scanDeadlines.end(), [&](double deadline) {
              return deadline >= scanStart - kDeadlineSlackSeconds &&
                     deadline <= entry.atSeconds + kSameMomentSeconds;
            });
        if (scanEverStarted && !startFailed && !byRefusedScan && !ranItsLength && !scanStopped &&
            !deadlineFell) {
          violate(i, "scan-done before the inquiry of the scan started at " + fmt(scanStart) +
                         " ended or was stopped");
        }
        scanRunning = false;
      } else if (e.type == "device") {
        const std::string* addr = textOf(e, "addr");
        const bool inWorld =
            addr && std::any_of(scenario.world.devices.begin(), scenario.world.devices.end(),
                                [addr](const sim::DeviceSpec& d) { return d.address == *addr; });
        if (!scanEverStarted || !inWorld)
          violate(i, "device reported outside a scan or not in the world");
      } else if (e.type == "note") {
        const std::string* text = textOf(e, "text");
        if (!text || *text != kConfirmNewPairing) violate(i, "an unexpected note event");
        repaired = true;
        ++ownReconnectsAllowed;
      } else if (e.type == "pair-result") {
        const int step = entry.step;
        if (step < 0 || scenario.steps[static_cast<std::size_t>(step)].op != Step::Op::Pair) {
          violate(i, "pair-result without a pair request");
        }
      } else {
        violate(i, "an event the bridge never writes: " + e.type);
      }
    }

    if (entry.channelOpen != channelOpen && !flagMismatchReported) {
      violate(i, std::string("the channel-open flag is ") + (entry.channelOpen ? "true" : "false") +
                     " where the events say " + (channelOpen ? "open" : "not open"));
      flagMismatchReported = true;
    }
  }

  const std::size_t last = trace.size();
  if (end.pendingWork != 0) {
    violate(last, std::to_string(end.pendingWork) + " blocks still pending long after every limit");
  }
  if (end.channelOpen != channelOpen)
    violate(last, "the channel-open flag disagrees with the events at the end");
  if (end.connectedAddress != attemptAddress) {
    violate(last, "the attempt address at the end is " + end.connectedAddress.value_or("none") +
                      ", the events say " + attemptAddress.value_or("none"));
  }
  if (scanRunning && scanEverStarted) violate(last, "the last scan never reported its end");
  if (connectUnanswered) violate(last, "the last host connect got neither connected nor closed");
  return violations;
}

}  // namespace trelmo::testing
