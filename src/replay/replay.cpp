#include "replay/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "bluetooth/sim/address.h"
#include "trace/reader.h"

namespace trelmo::replay {

namespace json = boost::json;
using sim::DeviceSpec;
using sim::OpenSpec;
using sim::PageSpec;
using sim::QuerySpec;
using sim::RecordSpec;
using sim::ScriptedSend;

namespace {

// Statuses the simulated stack gives by itself, which a replay must not write as entries.
constexpr bt::IOReturn kNotReadyStatus = -536870184;
constexpr bt::IOReturn kBusyStatus = -536870187;
constexpr std::int64_t kDefaultInquirySeconds = 10;
// A page that returns success this fast found the link up: no page happened.
constexpr double kLinkAlreadyUpMs = 1.0;
// Times of one kind (an echo's delay, a close's confirmation) further apart than this are
// reported as varying: the world plays one value for all.
constexpr double kSpreadMs = 5.0;
// Records this close after a page that held the main thread came with its end.
constexpr double kSameMomentMs = 1.0;
// A link last seen up after closeConnection goes down within this much more here.
constexpr double kStillUpMarginMs = 2000.0;
constexpr double kMicrosecond = 0.001;
// A close asked for and not confirmed for this long counts as never confirmed.
constexpr double kUnconfirmedAfterMs = 1000.0;
// More service records than a phone could offer, or bytes in one piece than a channel's
// 16-bit length can carry, come only from a damaged trace.
constexpr std::int64_t kMostServiceRecords = 256;
constexpr std::int64_t kLongestPiece = 65535;

std::string text(const json::object& r, std::string_view key) {
  const json::string* s = trace::textOf(r, key);
  return s ? std::string(s->data(), s->size()) : std::string();
}

double millis(const json::object& r) {
  return trace::numberOf(r, "ms").value_or(0);
}

double seconds(double ms) {
  // Every time written is one the world loader accepts: from 0 to its largest. A time
  // that a page's hold moved before its cause is due at once.
  ms = std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, sim::kMaxWorldSeconds * 1000.0);
  // Microseconds are what a trace holds; rounding keeps the file free of binary noise.
  const double micros = std::round(ms * 1000.0);
  const double s = micros / 1e6;
  // The stack turns seconds into nanoseconds by cutting: where the nearest double lies
  // below the microsecond ("4.06" is 4.0599999…), 100 ns more keep it from falling a
  // microsecond short (and a page's milliseconds one short).
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  if (static_cast<double>(nanos.count()) < micros * 1000.0) return (micros * 1000.0 + 100) / 1e9;
  return s;
}

// The delay from a cause at `sinceMs` to its effect at `ms`. An effect is never due before
// its cause: where the due times placed within a page put it so (an answer to a question
// the paging task asked right after the page), it is due at once.
double secondsAfter(double sinceMs, double ms) {
  return seconds(ms - sinceMs);
}

std::string secondsText(double ms) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f s", ms / 1000.0);
  return buffer;
}

// A channel of the trace, by its number.
struct Channel {
  std::string device;
  double requestMs = 0;
  std::optional<std::size_t> openEntry;  // the entry of `opens` its completion decides
  std::optional<double> openedMs;
  std::optional<double> closeRequestMs;
  bool closed = false;
  std::optional<double> closedMs;
  struct Write {
    double ms;
    std::int64_t length;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  std::deque<Write> unanswered;  // writes not yet echoed
  std::vector<ScriptedSend> sends;
  bool sendBytesUnknown = false;
};

// The records of one answer whose attributes came from the bridge's questions (a trace
// without the `records` of a `services` record): which of them were never asked.
struct AskedRecords {
  std::size_t query = 0;
  std::vector<bool> nameKnown, channelKnown, sppKnown;
};

struct Device {
  DeviceSpec spec;
  std::vector<std::string> unknown;  // sentences for the comment
  bool nameKnown = false, classKnown = false, pairedKnown = false, connectedKnown = false;
  bool pairingChanged = false, linkChanged = false;
  bool removed = false, removeOutcomeKnown = false;
  bool linkUp = false;
  double linkUpSinceMs = 0;
  std::optional<double> closeConnectionMs, upAfterCloseMs;
  std::vector<std::pair<double, double>> disconnectWindows;   // ms after closeConnection
  std::deque<std::pair<std::size_t, double>> pendingQueries;  // entry, ms
  std::optional<std::size_t> awaitingRecords;                 // answered entry
  std::optional<AskedRecords> asking;
  std::vector<AskedRecords> asked;
  std::vector<double> phoneCloses, echoes;
  bool opened = false;
  int writes = 0, goodWrites = 0;
  // When a search finds it, after the search's start: between these two.
  std::optional<double> foundFromMs, foundToMs;
  // When a search reported its name, learnt after finding it: after that search's start.
  std::optional<double> nameUpdatedMs;
  bool mtuKnown = false;
};

struct Inquiry {
  std::int64_t lengthSeconds = kDefaultInquirySeconds;
  std::optional<double> startMs;
  bool running = false;
  bool completedByItself = false;
  std::optional<double> stoppedRunningMs;
  double stoppedNoLaterThanMs = 0;  // before a page's hold, a stop that came with its end
  std::optional<double> endMs;      // completed or stopped while running
  bool abortedAfterStop = false;
  std::set<std::string> found;
};

class Builder {
 public:
  explicit Builder(const std::vector<json::object>& records) : records_(records) {
    if (!records_.empty()) endMs_ = millis(records_.back());
  }

  Replay build();

 private:
  void readDueTimes();
  void readPower();
  void readAuthorization();
  bool adapterUp(double ms) const;
  Device& device(const std::string& label);
  Device* deviceOf(const json::object& r);
  Channel* channelOf(const json::object& r);
  void call(const json::object& r, const std::string& op, double ms);
  void callback(const json::object& r, const std::string& op, double ms);
  void deviceCall(Device& d, const json::object& r, const std::string& op, double ms);
  void finishDevice(Device& d);
  void finishInquiries();
  void warn(const std::string& line) { replay_.warnings.push_back(line); }
  void adapterUnknown(const std::string& sentence) {
    adapterUnknown_.push_back(sentence);
    warn("adapter: " + sentence);
  }

  const std::vector<json::object>& records_;
  double endMs_ = 0;
  // When each record's callback came due: its time, except for the callbacks delivered
  // when a page stopped holding the main thread, which came due during it.
  std::vector<double> due_;
  // When the state a record reports held: its time, except for what the task that paged
  // saw after its page, which is the state from before the page.
  std::vector<double> seenAt_;
  // For the records that came with the end of a page's hold, when the hold began: what
  // they did may have been asked for at any moment of the hold.
  std::vector<double> heldSince_;
  std::size_t current_ = 0;  // the record being read
  Replay replay_;
  std::vector<std::string> adapterUnknown_;

  std::vector<std::pair<double, std::optional<bool>>> power_;  // observations
  std::vector<double> unaskedCloses_;                          // callback times
  std::set<double> powerOffAt_;

  std::map<std::string, std::size_t> deviceIndex_;
  std::vector<Device> devices_;
  std::map<std::int64_t, Channel> channels_;
  std::map<std::int64_t, Inquiry> inquiries_;
  bool inquiryMade_ = false, inquiryRefused_ = false;

  // The devices that pairedDevices listed, in its order.
  struct Listing {
    std::int64_t count = 0;
    std::vector<std::string> devices;
  };
  std::optional<Listing> listing_;
  std::vector<std::string> pairedOrder_;
};

void Builder::readPower() {
  std::set<std::int64_t> askedToClose;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const json::object& r = records_[i];
    const std::string k = text(r, "k"), op = text(r, "op");
    const auto status = trace::integerOf(r, k == "call" ? "ret" : "status");
    if (k == "call" && op == "hostControllerPoweredOn") {
      power_.emplace_back(seenAt_[i], trace::booleanOf(r, "ret"));
    } else if (k == "call" && status &&
               ((op == "start" && *status == bt::kSuccess) ||
                ((op == "openConnection" || op == "openRFCOMMChannelAsync") &&
                 *status != kNotReadyStatus))) {
      // Only a powered adapter starts a search, pages or accepts a channel request.
      const double held = trace::numberOf(r, "dur_ms").value_or(0);
      power_.emplace_back(millis(r) - held, true);
    } else if ((k == "call" && op == "isConnected" && trace::booleanOf(r, "ret") == true) ||
               (k == "callback" && op == "rfcommChannelOpenComplete" && status == 0)) {
      // Switching the adapter off drops every link and channel: one that is up shows it on.
      power_.emplace_back(k == "call" ? seenAt_[i] : due_[i], true);
    } else if (k == "call" && op == "start" && status == kNotReadyStatus) {
      // A search refused as not ready: the adapter is off.
      power_.emplace_back(millis(r), false);
    } else if (k == "call" && op == "closeChannel") {
      askedToClose.insert(trace::integerOf(r, "ch").value_or(0));
    } else if (k == "callback" && op == "rfcommChannelClosed" &&
               !askedToClose.count(trace::integerOf(r, "ch").value_or(0))) {
      unaskedCloses_.push_back(due_[i]);
    }
  }
  sim::AdapterSpec& adapter = replay_.world.adapter;
  if (power_.empty()) {
    adapterUnknown("the adapter's power was never seen: on is assumed.");
    return;
  }
  std::stable_sort(power_.begin(), power_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const bool absent = std::any_of(power_.begin(), power_.end(), [](auto& o) { return !o.second; });
  const bool present =
      std::any_of(power_.begin(), power_.end(), [](auto& o) { return !!o.second; });
  if (absent) {
    adapter.controllerPresent = false;
    if (present)
      warn(
          "adapter: the controller was missing at times and present at others; the world has "
          "none throughout");
    return;
  }
  adapter.poweredOn = *power_.front().second;
  for (std::size_t i = 1; i < power_.size(); ++i) {
    const bool before = *power_[i - 1].second, now = *power_[i].second;
    if (before == now) continue;
    const double from = power_[i - 1].first, to = power_[i].first;
    double at = (from + to) / 2;
    if (!now) {
      // Switching off closes the open channels at that moment: the first close nobody
      // asked for in between is when it happened.
      for (const double close : unaskedCloses_) {
        if (close > from && close <= to) {
          at = close;
          powerOffAt_.insert(close);
          break;
        }
      }
    }
    adapter.powerChanges.push_back(sim::PowerChange{seconds(at), now});
  }
}

bool Builder::adapterUp(double ms) const {
  const sim::AdapterSpec& adapter = replay_.world.adapter;
  if (!adapter.controllerPresent) return false;
  bool on = adapter.poweredOn;
  for (const auto& change : adapter.powerChanges)
    if (change.atSeconds * 1000.0 <= ms) on = change.on;
  return on;
}

void Builder::readAuthorization() {
  std::vector<std::pair<double, int>> seen;
  std::optional<double> promptMs;
  for (const json::object& r : records_) {
    if (text(r, "k") != "call") continue;
    const std::string op = text(r, "op");
    if (op == "authorization") {
      seen.emplace_back(millis(r), static_cast<int>(trace::integerOf(r, "ret").value_or(0)));
    } else if (op == "requestPermission" && !promptMs) {
      promptMs = millis(r);
    }
  }
  sim::AdapterSpec& adapter = replay_.world.adapter;
  if (seen.empty()) {
    adapterUnknown("Bluetooth authorisation was never asked for: allowed is assumed.");
    return;
  }
  adapter.authorization = seen.front().second;
  bool answered = false;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const int before = seen[i - 1].second, now = seen[i].second;
    if (before == now) continue;
    if (before == bt::kAuthorizationNotDetermined && promptMs && *promptMs <= seen[i].first &&
        !answered) {
      // The user answered the prompt somewhere between the last look and this one.
      answered = true;
      adapter.promptAnswer = now;
      const double lastUndecided = std::max(seen[i - 1].first, *promptMs);
      adapter.promptAnswerAfterSeconds = seconds((lastUndecided + seen[i].first) / 2 - *promptMs);
      continue;
    }
    warn("adapter: the authorisation went from " + std::to_string(before) + " to " +
         std::to_string(now) + " at " + secondsText(seen[i].first) +
         " without a prompt's answer; the world cannot play that change");
  }
  if (promptMs && !answered) {
    adapter.promptAnswer.reset();
    adapterUnknown("the permission prompt shown at " + secondsText(*promptMs) +
                   " got no answer that the trace saw: it stays unanswered here.");
  }
}

Device& Builder::device(const std::string& label) {
  const std::string address = sim::normalizeAddress(label).value_or(label);
  auto [it, added] = deviceIndex_.emplace(address, devices_.size());
  if (added) {
    devices_.emplace_back();
    devices_.back().spec.address = address;
  }
  return devices_[it->second];
}

Device* Builder::deviceOf(const json::object& r) {
  const json::string* label = trace::textOf(r, "dev");
  return label ? &device(std::string(*label)) : nullptr;
}

Channel* Builder::channelOf(const json::object& r) {
  const auto label = trace::integerOf(r, "ch");
  if (!label) return nullptr;
  auto it = channels_.find(*label);
  return it == channels_.end() ? nullptr : &it->second;
}

void Builder::call(const json::object& r, const std::string& op, double ms) {
  if (op == "deviceWithAddressString") {
    if (trace::booleanOf(r, "ret").value_or(false)) device(text(r, "addr"));
    return;
  }
  if (op == "pairedDevices") {
    listing_.reset();
    if (const auto count = trace::integerOf(r, "count"); count && *count > 0)
      listing_ = Listing{*count, {}};
    return;
  }
  if (op == "localizedComputerName") {
    const json::string* name = trace::textOf(r, "ret");
    replay_.world.adapter.computerName =
        name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
    return;
  }
  if (op == "makeInquiry") {
    if (trace::integerOf(r, "inq")) {
      inquiryMade_ = true;
    } else {
      inquiryRefused_ = true;
    }
    return;
  }
  if (const auto inq = trace::integerOf(r, "inq")) {
    Inquiry& inquiry = inquiries_[*inq];
    if (op == "setInquiryLength") {
      inquiry.lengthSeconds = trace::integerOf(r, "seconds").value_or(kDefaultInquirySeconds);
    } else if (op == "start") {
      const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "ret").value_or(0));
      if (status == bt::kSuccess) {
        inquiry.startMs = ms;
        inquiry.running = true;
      } else if (status != kBusyStatus &&
                 !(status == kNotReadyStatus && !adapterUp(seenAt_[current_]))) {
        replay_.world.adapter.inquiryStartStatus = status;
      }
    } else if (op == "stop" && inquiry.running) {
      inquiry.running = false;
      inquiry.stoppedRunningMs = ms;
      inquiry.endMs = ms;
      inquiry.stoppedNoLaterThanMs = heldSince_[current_];
    }
    return;
  }
  if (Device* d = deviceOf(r)) return deviceCall(*d, r, op, ms);

  Channel* c = channelOf(r);
  if (!c) return;
  Device& d = device(c->device);
  if (op == "closeChannel") {
    if (!c->closeRequestMs) c->closeRequestMs = ms;
  } else if (op == "getMTU") {
    const auto mtu = trace::integerOf(r, "ret").value_or(0);
    if (mtu >= 1 && mtu <= 65535) {
      d.spec.mtu = static_cast<std::uint16_t>(mtu);
      d.mtuKnown = true;
    } else if (!d.mtuKnown) {
      d.mtuKnown = true;
      warn(d.spec.address + ": its channels' MTU is " + std::to_string(mtu) +
           ", which a world file cannot hold (1 to 65535); the world cannot play that (990 "
           "is written)");
    }
  } else if (op == "writeSync") {
    const int index = d.writes++;
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "ret").value_or(0));
    const bool open = c->openedMs && !c->closed && !c->closeRequestMs;
    if (status != bt::kSuccess) {
      // A write to a channel that is not open fails in the simulated stack by itself.
      if (!open) return;
      if (!d.spec.failingWrites.empty() && d.spec.writeFailStatus != status)
        warn(d.spec.address + ": writes failed with different statuses; the world gives " +
             std::to_string(d.spec.writeFailStatus) + " to all");
      else
        d.spec.writeFailStatus = status;
      d.spec.failingWrites.push_back(index);
      return;
    }
    ++d.goodWrites;
    Channel::Write write{ms, trace::integerOf(r, "len").value_or(0), std::nullopt};
    std::vector<std::uint8_t> bytes;
    if (const json::string* b64 = trace::textOf(r, "b64");
        b64 && !trace::booleanOf(r, "truncated").value_or(false) &&
        decodeBase64Strict(std::string_view(*b64), bytes))
      write.bytes = std::move(bytes);
    c->unanswered.push_back(std::move(write));
  }
}

void Builder::deviceCall(Device& d, const json::object& r, const std::string& op, double ms) {
  DeviceSpec& spec = d.spec;
  if (op == "addressString") {
    if (listing_ && static_cast<std::int64_t>(listing_->devices.size()) < listing_->count &&
        std::find(listing_->devices.begin(), listing_->devices.end(), spec.address) ==
            listing_->devices.end()) {
      listing_->devices.push_back(spec.address);
      if (!d.pairedKnown && !d.pairingChanged) {
        spec.paired = true;
        d.pairedKnown = true;
      }
      if (listing_->devices.size() > pairedOrder_.size()) pairedOrder_ = listing_->devices;
    }
  } else if (op == "name") {
    const json::string* name = trace::textOf(r, "ret");
    std::optional<std::string> value =
        name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
    if (!d.nameKnown) {
      spec.name = std::move(value);
      d.nameKnown = true;
    } else if (value != spec.name) {
      warn(spec.address + ": its name changed from \"" + spec.name.value_or("") + "\" to \"" +
           value.value_or("") + "\" at " + secondsText(ms) + "; the world keeps the first");
    }
  } else if (op == "classOfDevice") {
    spec.classOfDevice = static_cast<std::uint32_t>(trace::integerOf(r, "ret").value_or(0));
    d.classKnown = true;
  } else if (op == "isPaired") {
    const bool paired = trace::booleanOf(r, "ret").value_or(false);
    if (!d.pairedKnown && !d.pairingChanged) {
      spec.paired = paired;
      d.pairedKnown = true;
    }
    if (d.removed && !d.removeOutcomeKnown) {
      spec.removeUnpairs = !paired;
      d.removeOutcomeKnown = true;
    }
  } else if (op == "isConnected") {
    const bool up = trace::booleanOf(r, "ret").value_or(false);
    if (!up && d.linkUp && !d.closeConnectionMs) {
      bool offBetween = false;
      for (const auto& change : replay_.world.adapter.powerChanges)
        offBetween = offBetween || (!change.on && change.atSeconds * 1000.0 > d.linkUpSinceMs &&
                                    change.atSeconds * 1000.0 <= ms);
      if (!offBetween)
        warn(spec.address + ": its link went down between " + secondsText(d.linkUpSinceMs) +
             " and " + secondsText(ms) +
             " with no closeConnection and no power change seen; the world cannot play that");
    }
    if (up && !d.linkUp) d.linkUpSinceMs = ms;
    d.linkUp = up;
    if (!d.connectedKnown && !d.linkChanged) {
      spec.connected = up;
      d.connectedKnown = true;
    }
    if (d.closeConnectionMs) {
      if (up) {
        d.upAfterCloseMs = ms;
      } else {
        const double from = d.upAfterCloseMs.value_or(*d.closeConnectionMs);
        d.disconnectWindows.emplace_back(from - *d.closeConnectionMs, ms - *d.closeConnectionMs);
        d.closeConnectionMs.reset();
      }
    }
  } else if (op == "openConnection") {
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "ret").value_or(0));
    const double held = trace::numberOf(r, "dur_ms").value_or(0);
    const bool answeredBySim = (status == kNotReadyStatus && !adapterUp(ms - held)) ||
                               (status == bt::kSuccess && held < kLinkAlreadyUpMs && d.linkUp);
    if (!answeredBySim) spec.pages.push_back(PageSpec{status, seconds(held)});
    d.linkChanged = true;
    if (status == bt::kSuccess) {
      if (!d.linkUp) d.linkUpSinceMs = ms;
      d.linkUp = true;
      d.closeConnectionMs.reset();
    }
  } else if (op == "closeConnection") {
    // A close while the link is already going down changes nothing.
    if (d.linkUp && !d.closeConnectionMs) {
      d.closeConnectionMs = ms;
      d.upAfterCloseMs.reset();
    }
    d.linkUp = false;
    d.linkChanged = true;
  } else if (op == "performSDPQuery") {
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "ret").value_or(0));
    if (status != bt::kSuccess) {
      QuerySpec refuse;
      refuse.kind = QuerySpec::Kind::Refuse;
      refuse.status = status;
      spec.queries.push_back(refuse);
    } else if (adapterUp(seenAt_[current_])) {
      // Silent until its answer shows up.
      QuerySpec query;
      query.kind = QuerySpec::Kind::Silent;
      spec.queries.push_back(query);
      d.pendingQueries.emplace_back(spec.queries.size() - 1, ms);
    }
  } else if (op == "services") {
    if (!d.awaitingRecords) return;
    QuerySpec& query = spec.queries[*d.awaitingRecords];
    const json::value* list = r.if_contains("records");
    if (r.contains("count") && r.at("count").is_null()) {
      query.noServicesList = true;
    } else if (list && list->is_array()) {
      for (const json::value& item : list->as_array()) {
        RecordSpec record;
        if (const json::object* o = item.if_object()) {
          if (const json::string* name = trace::textOf(*o, "name"))
            record.name = std::string(*name);
          const auto channel = trace::integerOf(*o, "channel_id");
          if (channel && *channel >= 1 && *channel <= 30) {
            record.rfcommChannel = static_cast<int>(*channel);
          } else if (channel) {
            warn(spec.address + ": a service record offers RFCOMM channel " +
                 std::to_string(*channel) + ", which the world cannot hold; it offers none here");
          }
          record.serialPortClass = trace::booleanOf(*o, "spp").value_or(false);
        }
        query.records.push_back(std::move(record));
      }
    } else {
      // An older trace: the records are what the bridge asked of them.
      const std::int64_t counted = trace::integerOf(r, "count").value_or(0);
      const bool possible = counted >= 0 && counted <= kMostServiceRecords;
      if (!possible)
        warn(spec.address + ": a service query's answer counts " + std::to_string(counted) +
             " records, which no phone offers; the world gives none");
      const auto count = static_cast<std::size_t>(possible ? counted : 0);
      query.records.assign(count, RecordSpec{});
      d.asking = AskedRecords{*d.awaitingRecords, std::vector<bool>(count),
                              std::vector<bool>(count), std::vector<bool>(count)};
    }
    d.awaitingRecords.reset();
  } else if (op == "getRFCOMMChannelID" || op == "getServiceName" || op == "hasServiceFromArray") {
    if (!d.asking) return;
    const auto index = static_cast<std::size_t>(trace::integerOf(r, "rec").value_or(-1));
    QuerySpec& query = spec.queries[d.asking->query];
    if (index >= query.records.size()) return;
    RecordSpec& record = query.records[index];
    if (op == "getRFCOMMChannelID") {
      const auto channel = trace::integerOf(r, "channel_id");
      if (trace::integerOf(r, "ret").value_or(-1) == 0 && channel && *channel >= 1 &&
          *channel <= 30)
        record.rfcommChannel = static_cast<int>(*channel);
      d.asking->channelKnown[index] = true;
    } else if (op == "getServiceName") {
      if (const json::string* name = trace::textOf(r, "ret")) record.name = std::string(*name);
      d.asking->nameKnown[index] = true;
    } else if (text(r, "uuids") == "0x1101") {
      record.serialPortClass = trace::booleanOf(r, "ret").value_or(false);
      d.asking->sppKnown[index] = true;
    }
  } else if (op == "openRFCOMMChannelAsync") {
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "ret").value_or(0));
    d.linkChanged = true;
    if (status != bt::kSuccess) {
      if (status == kNotReadyStatus && !adapterUp(seenAt_[current_])) return;
      OpenSpec refuse;
      refuse.kind = OpenSpec::Kind::Refuse;
      refuse.status = status;
      spec.opens.push_back(refuse);
      return;
    }
    OpenSpec open;
    open.kind = OpenSpec::Kind::Silent;
    spec.opens.push_back(open);
    if (const auto label = trace::integerOf(r, "ch")) {
      Channel& c = channels_[*label];
      c.device = spec.address;
      c.requestMs = ms;
      c.openEntry = spec.opens.size() - 1;
    }
  } else if (op == "respondsToRemove") {
    spec.offersRemove = trace::booleanOf(r, "ret").value_or(true);
  } else if (op == "remove") {
    d.removed = true;
    d.pairingChanged = true;
  }
}

void Builder::callback(const json::object& r, const std::string& op, double ms) {
  if (op == "deviceInquiryDeviceFound") {
    const auto inq = trace::integerOf(r, "inq");
    Device* d = deviceOf(r);
    if (!d || !inq) return;
    Inquiry& inquiry = inquiries_[*inq];
    if (!inquiry.startMs || !inquiry.running) return;
    inquiry.found.insert(d->spec.address);
    // A device found while a page held the main thread was found at some moment of the
    // hold; it is reported when the hold ends.
    const double from = ms - *inquiry.startMs;
    const double to = millis(r) - *inquiry.startMs;
    d->foundFromMs = std::max(d->foundFromMs.value_or(from), from);
    d->foundToMs = std::min(d->foundToMs.value_or(to), to);
    return;
  }
  if (op == "deviceInquiryDeviceNameUpdated") {
    const auto inq = trace::integerOf(r, "inq");
    Device* d = deviceOf(r);
    const json::string* name = trace::textOf(r, "name");
    if (!d || !inq || !name) return;
    const Inquiry& inquiry = inquiries_[*inq];
    if (!inquiry.startMs || !inquiry.running) return;
    const std::string learnt(*name);
    if (d->nameKnown && d->spec.name) {
      // The simulated search reports a name only when the device had none before.
      warn(d->spec.address + ": a search reported its name (\"" + learnt + "\") at " +
           secondsText(ms) + " when it was already known as \"" + *d->spec.name +
           "\"; the world cannot play that");
      return;
    }
    d->spec.name = learnt;
    d->nameKnown = true;
    d->nameUpdatedMs = ms - *inquiry.startMs;
    return;
  }
  if (op == "deviceInquiryComplete") {
    const auto inq = trace::integerOf(r, "inq");
    if (!inq) return;
    Inquiry& inquiry = inquiries_[*inq];
    if (inquiry.running) inquiry.endMs = ms;
    if (trace::booleanOf(r, "aborted").value_or(false)) {
      if (inquiry.stoppedRunningMs) inquiry.abortedAfterStop = true;
    } else if (inquiry.running) {
      inquiry.completedByItself = true;
    }
    inquiry.running = false;
    return;
  }
  if (op == "sdpQueryComplete") {
    Device* d = deviceOf(r);
    if (!d) return;
    if (d->pendingQueries.empty()) {
      warn(d->spec.address + ": a service query's end at " + secondsText(ms) +
           " follows no query the world could answer; it is left out");
      return;
    }
    const auto [entry, askedMs] = d->pendingQueries.front();
    d->pendingQueries.pop_front();
    QuerySpec& query = d->spec.queries[entry];
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "status").value_or(0));
    query.afterSeconds = secondsAfter(askedMs, ms);
    if (status == bt::kSuccess) {
      query.kind = QuerySpec::Kind::Answer;
      d->awaitingRecords = entry;
      if (d->asking) d->asked.push_back(*d->asking);
      d->asking.reset();
    } else {
      query.kind = QuerySpec::Kind::Fail;
      query.status = status;
    }
    return;
  }

  Channel* c = channelOf(r);
  if (!c) return;
  Device& d = device(c->device);
  if (op == "rfcommChannelOpenComplete") {
    const auto status = static_cast<bt::IOReturn>(trace::integerOf(r, "status").value_or(0));
    if (c->openEntry) {
      OpenSpec& open = d.spec.opens[*c->openEntry];
      open.afterSeconds = secondsAfter(c->requestMs, ms);
      open.kind = status == bt::kSuccess ? OpenSpec::Kind::Open : OpenSpec::Kind::Fail;
      if (status != bt::kSuccess) open.status = status;
      c->openEntry.reset();
    }
    if (status == bt::kSuccess) {
      c->openedMs = ms;
      d.opened = true;
      if (!d.linkUp) d.linkUpSinceMs = ms;
      d.linkUp = true;
      d.pairingChanged = true;  // an open pairs an unpaired phone
    }
  } else if (op == "rfcommChannelData") {
    const std::int64_t length = trace::integerOf(r, "len").value_or(0);
    if (length > kLongestPiece) {
      warn(d.spec.address + ": " + std::to_string(length) + " bytes at " + secondsText(ms) +
           " in one piece, more than a channel carries; left out");
      return;
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<std::uint8_t> decoded;
    if (const json::string* b64 = trace::textOf(r, "b64");
        b64 && !trace::booleanOf(r, "truncated").value_or(false) &&
        decodeBase64Strict(std::string_view(*b64), decoded))
      bytes = std::move(decoded);
    if (!c->unanswered.empty()) {
      const Channel::Write& write = c->unanswered.front();
      const bool same = write.bytes && bytes ? *write.bytes == *bytes : write.length == length;
      if (same) {
        d.echoes.push_back(std::max(0.0, ms - write.ms));
        c->unanswered.pop_front();
        return;
      }
    }
    if (!c->openedMs || length <= 0) return;
    if (!bytes) {
      c->sendBytesUnknown = true;
      bytes.emplace(static_cast<std::size_t>(length), std::uint8_t{0});
    }
    c->sends.push_back(ScriptedSend{secondsAfter(*c->openedMs, ms), std::move(*bytes)});
  } else if (op == "rfcommChannelClosed") {
    if (c->closed) return;
    c->closed = true;
    c->closedMs = ms;
    if (c->closeRequestMs) {
      // Told apart from the phone's own close once the device is read whole.
    } else if (powerOffAt_.count(ms)) {
      // The adapter went off under it; the world's power change closes it.
    } else if (c->openedMs) {
      d.phoneCloses.push_back(ms - *c->openedMs);
    } else {
      warn(d.spec.address + ": a channel closed at " + secondsText(ms) +
           " before it opened, unasked; the world cannot play that");
    }
  }
}

// Drops trailing entries equal to the one before them: the last entry repeats anyway.
template <typename T>
void trimRepeats(std::vector<T>& entries) {
  while (entries.size() >= 2 && entries[entries.size() - 1] == entries[entries.size() - 2])
    entries.pop_back();
}

// One value for a time the world plays always the same way; a spread is reported.
std::optional<double> oneTime(const std::vector<double>& samples, const std::string& what,
                              const std::string& address, std::vector<std::string>& warnings) {
  if (samples.empty()) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  if (*hi - *lo > kSpreadMs)
    warnings.push_back(address + ": " + what + " took from " + secondsText(*lo) + " to " +
                       secondsText(*hi) + "; the world plays the first, " +
                       secondsText(samples.front()) + ", every time");
  return seconds(samples.front());
}

void Builder::finishDevice(Device& d) {
  DeviceSpec& spec = d.spec;
  const std::string& address = spec.address;
  auto unknown = [&](const std::string& sentence) {
    d.unknown.push_back(sentence);
    warn(address + ": " + sentence);
  };

  if (!d.nameKnown) unknown("its name was never asked for: none is written.");
  if (!d.classKnown) unknown("its class was never asked for: 0 is written.");
  if (!d.pairedKnown)
    unknown("whether it was paired at the start is not known: not paired is written.");

  trimRepeats(spec.pages);
  if (spec.pages.size() == 1) {
    spec.openConnectionStatus = spec.pages.front().status;
    spec.openConnectionSeconds = spec.pages.front().seconds;
    spec.pages.clear();
  }

  trimRepeats(spec.queries);
  if (spec.queries.empty() && d.opened)
    unknown("its services were never asked for: a query stays silent here.");
  for (const AskedRecords& asked : d.asked) {
    for (std::size_t i = 0; i < asked.nameKnown.size(); ++i) {
      std::string missing;
      if (!asked.channelKnown[i]) missing += " its RFCOMM channel";
      if (!asked.nameKnown[i]) missing += missing.empty() ? " its name" : ", its name";
      if (!asked.sppKnown[i]) missing += missing.empty() ? " its class" : ", its class";
      if (!missing.empty())
        unknown("record " + std::to_string(i) + " of answer " + std::to_string(asked.query) + ":" +
                missing + " never asked for (none written).");
    }
  }

  trimRepeats(spec.opens);

  if (d.closeConnectionMs && d.upAfterCloseMs) {
    // Still up at the last look: the link went down later, if at all.
    const double stillUp = *d.upAfterCloseMs - *d.closeConnectionMs;
    d.disconnectWindows.emplace_back(stillUp, stillUp + kStillUpMarginMs);
    unknown("its link was still up " + secondsText(stillUp) +
            " after closeConnection when last seen: it goes down " +
            secondsText(stillUp + kStillUpMarginMs / 2) + " after it here.");
  }
  if (!d.disconnectWindows.empty()) {
    double lo = d.disconnectWindows.front().first, hi = d.disconnectWindows.front().second;
    for (const auto& [from, to] : d.disconnectWindows) {
      lo = std::max(lo, from);
      hi = std::min(hi, to);
    }
    if (lo > hi) {
      warn(address +
           ": its link went down after closeConnection at different times; the "
           "world plays the first");
      lo = d.disconnectWindows.front().first;
      hi = d.disconnectWindows.front().second;
    }
    spec.disconnectSeconds = seconds((lo + hi) / 2);
  }

  spec.phoneClosesAfterSeconds = oneTime(
      d.phoneCloses, "the phone closing a channel after it opened", address, replay_.warnings);

  // A close the bridge asked for: confirmed after a time, or closed first by the phone or
  // the power (the confirmation would have come later), or not confirmed when the trace
  // ended.
  std::vector<double> confirmations;
  double laterThan = 0;
  bool neverSeen = false;
  std::optional<double> pending;
  for (const auto& [label, c] : channels_) {
    if (c.device != address || !c.closeRequestMs) continue;
    if (c.closedMs) {
      const double delay = *c.closedMs - *c.closeRequestMs;
      const bool byPhone =
          c.openedMs && spec.phoneClosesAfterSeconds &&
          std::fabs(*c.closedMs - (*c.openedMs + *spec.phoneClosesAfterSeconds * 1000.0)) <=
              kSameMomentMs;
      if (byPhone || powerOffAt_.count(*c.closedMs)) {
        laterThan = std::max(laterThan, delay);
      } else {
        confirmations.push_back(delay);
      }
    } else if (endMs_ - *c.closeRequestMs >= kUnconfirmedAfterMs) {
      neverSeen = true;
      laterThan = std::max(laterThan, endMs_ - *c.closeRequestMs);
    } else {
      pending = endMs_ - *c.closeRequestMs;
    }
  }
  if (const auto t =
          oneTime(confirmations, "confirming a channel's close", address, replay_.warnings)) {
    spec.closeConfirmedAfterSeconds = *t;
    if (*t * 1000.0 <= laterThan)
      warn(address + ": a channel's close was confirmed after " + secondsText(*t * 1000.0) +
           ", another's not within " + secondsText(laterThan) +
           "; the world cannot play that (it confirms every close alike)");
  } else if (neverSeen) {
    spec.closeConfirmedAfterSeconds.reset();
  } else if (laterThan > 0) {
    spec.closeConfirmedAfterSeconds = seconds(laterThan + kStillUpMarginMs / 2);
    unknown("no close was confirmed before the phone or the power closed the channel (" +
            secondsText(laterThan) + " after it was asked for): " +
            secondsText(laterThan + kStillUpMarginMs / 2) + " is assumed.");
  } else if (pending) {
    unknown("a channel's close asked for " + secondsText(*pending) +
            " before the trace ended was not yet confirmed: 0.1 s is assumed.");
  }

  if (const auto t = oneTime(d.echoes, "an echo", address, replay_.warnings)) {
    spec.app = DeviceSpec::App::Echo;
    spec.echoAfterSeconds = *t;
  } else if (d.goodWrites > 0) {
    spec.app = DeviceSpec::App::Silent;
  } else if (d.opened) {
    unknown(
        "nothing was written to it: whether its app answers writes is not known "
        "(an echo is assumed).");
  }

  // The app sends the same after every open; a channel closed early saw only the first
  // of them. The longest list is the app's.
  const Channel* sending = nullptr;
  for (const auto& [label, c] : channels_)
    if (c.device == address && (!sending || c.sends.size() > sending->sends.size())) sending = &c;
  if (sending && sending->sends.empty()) sending = nullptr;
  for (const auto& [label, c] : channels_) {
    if (!sending || c.device != address || &c == sending) continue;
    if (!std::equal(c.sends.begin(), c.sends.end(), sending->sends.begin()))
      warn(address + ": channel " + std::to_string(label) +
           " got other bytes from the phone than the others; the world cannot play that (it "
           "sends the same after every open)");
  }
  if (sending) {
    spec.sends = sending->sends;
    if (sending->sendBytesUnknown)
      unknown(
          "the bytes its app sent were not recorded (a trace without --trace-data): "
          "zero bytes of the recorded lengths are sent here.");
  }
  if (d.opened && !d.mtuKnown) unknown("its channels' MTU was never asked for: 990 is written.");

  if (d.foundFromMs) {
    // Later than every search that ran without finding it, as early as the finds allow.
    double notBefore = *d.foundFromMs;
    for (const auto& [label, inquiry] : inquiries_) {
      if (!inquiry.startMs || inquiry.found.count(address)) continue;
      const double ranFor = inquiry.endMs.value_or(endMs_) - *inquiry.startMs;
      notBefore = std::max(notBefore, ranFor + kMicrosecond);
    }
    if (notBefore > *d.foundToMs + kMicrosecond / 2) {
      warn(address + ": searches found it after " + secondsText(*d.foundToMs) +
           " and missed it for longer; the world cannot play that");
      notBefore = *d.foundToMs;
    }
    spec.foundAfterSeconds = seconds(notBefore);
  }
  if (d.nameUpdatedMs) {
    // The search learns the name this long after finding the device.
    if (spec.foundAfterSeconds) {
      spec.nameAfterSeconds = secondsAfter(*spec.foundAfterSeconds * 1000.0, *d.nameUpdatedMs);
    } else {
      warn(address +
           ": a search reported its name, but none found it; the world cannot play "
           "that (it knows the name from the start)");
    }
  }
}

void Builder::finishInquiries() {
  sim::AdapterSpec& adapter = replay_.world.adapter;
  if (inquiryRefused_) {
    adapter.inquiryCanBeMade = false;
    if (inquiryMade_)
      warn("adapter: a search could be made at times and not at others; none can here");
  }
  bool ranOut = false, endedByItself = false, stopReported = false, stopSilent = false;
  for (auto& [label, inquiry] : inquiries_) {
    if (!inquiry.startMs) continue;
    const double lengthMs = static_cast<double>(inquiry.lengthSeconds) * 1000.0;
    if (inquiry.completedByItself) endedByItself = true;
    const double ranUntil =
        inquiry.stoppedRunningMs ? inquiry.stoppedNoLaterThanMs : (inquiry.running ? endMs_ : 0);
    if (!inquiry.completedByItself && ranUntil > *inquiry.startMs + lengthMs + kLinkAlreadyUpMs)
      ranOut = true;
    if (inquiry.stoppedRunningMs) {
      if (inquiry.abortedAfterStop) {
        stopReported = true;
      } else if (endMs_ - *inquiry.stoppedRunningMs >= kUnconfirmedAfterMs) {
        stopSilent = true;
      }
    }
  }
  if (ranOut) {
    adapter.inquiryHonoursLength = false;
    if (endedByItself)
      warn(
          "adapter: some searches ended by themselves, others ran past their length; none ends by "
          "itself here");
  }
  if (stopSilent && !stopReported) adapter.reportsCompletionAfterStop = false;
  if (inquiries_.empty() && !inquiryRefused_)
    adapterUnknown("no search was made: how a search goes and what it finds is not known.");
}

void Builder::readDueTimes() {
  struct Hold {
    double start, end, lowest;
    int callbacks = 0;
  };
  std::optional<Hold> hold;
  // The task that paged goes on, still seeing the stack as it was at `pageStart`.
  bool continuing = false;
  double pageStart = 0;
  std::map<std::int64_t, double> timerDue;
  due_.clear();
  seenAt_.clear();
  heldSince_.clear();
  for (const json::object& r : records_) {
    const std::string k = text(r, "k");
    const double ms = millis(r);
    due_.push_back(ms);
    seenAt_.push_back(ms);
    heldSince_.push_back(ms);
    const double held = trace::numberOf(r, "dur_ms").value_or(0);
    if (k == "call" && text(r, "op") == "openConnection" && held > 0) {
      hold = Hold{ms - held, ms, ms - held};
      continuing = true;
      pageStart = ms - held;
      continue;
    }
    continuing = continuing && (k == "call" || k == "note" || k == "event" ||
                                (k == "timer" && text(r, "ev") == "scheduled"));
    // What the paging task still sees is the stack as it was when the page began: nothing
    // that came due meanwhile has run yet.
    if (continuing) seenAt_.back() = pageStart;
    if (k == "timer" && text(r, "ev") == "scheduled") {
      timerDue[trace::integerOf(r, "id").value_or(0)] =
          ms + trace::numberOf(r, "delay_ms").value_or(0);
    }
    if (hold && ms > hold->end + kSameMomentMs) hold.reset();
    if (!hold) continue;
    heldSince_.back() = hold->start;
    if (k == "cmd" || k == "epoch") {
      // The host acted at some moment of the hold: what follows came due after it, as far
      // as the trace can tell, at the hold's end.
      hold->lowest = hold->end;
    } else if (k == "timer") {
      // Delayed work that came due during the hold ran in its order among the callbacks.
      const auto due = timerDue.find(trace::integerOf(r, "id").value_or(0));
      if (due != timerDue.end() && due->second > hold->start && due->second <= hold->end)
        hold->lowest = std::max(hold->lowest, due->second);
    } else if (k == "callback") {
      due_.back() = std::min(hold->end, hold->lowest + kMicrosecond * ++hold->callbacks);
    }
  }
}

Replay Builder::build() {
  readDueTimes();
  readPower();
  readAuthorization();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const json::object& r = records_[i];
    const std::string k = text(r, "k");
    const double ms = due_[i];
    current_ = i;
    if (k == "call") {
      if (trace::booleanOf(r, "truncated").value_or(false) && !r.contains("b64"))
        warn("a text the stack gave (" + text(r, "op") + " at " + secondsText(ms) +
             ") was cut in the trace; the world holds it as cut");
      call(r, text(r, "op"), ms);
    } else if (k == "callback") {
      if (listing_) listing_.reset();
      callback(r, text(r, "op"), ms);
    } else if (k == "cmd" || k == "timer") {
      listing_.reset();
    } else if (k == "input-end" && !replay_.inputEndedSeconds) {
      replay_.inputEndedSeconds = millis(r) / 1000.0;
      replay_.inputEndCause = text(r, "cause");
    }
  }
  finishInquiries();
  const bool searched = std::any_of(inquiries_.begin(), inquiries_.end(),
                                    [](const auto& i) { return i.second.startMs.has_value(); });

  // World order: the paired devices as the stack listed them, then the others as they
  // first appeared.
  std::vector<std::size_t> order;
  for (const std::string& address : pairedOrder_) order.push_back(deviceIndex_.at(address));
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);

  for (const std::size_t i : order) {
    Device& d = devices_[i];
    finishDevice(d);
    if (!d.foundFromMs && !searched)
      d.unknown.push_back("no search was made: it is never found by one here.");
    replay_.world.devices.push_back(d.spec);
    std::string comment;
    for (const std::string& sentence : d.unknown)
      comment += (comment.empty() ? "" : " ") + sentence;
    replay_.deviceComments.push_back(std::move(comment));
  }
  for (const std::string& sentence : adapterUnknown_)
    replay_.adapterComment += (replay_.adapterComment.empty() ? "" : " ") + sentence;

  // The description names the run.
  std::string description = "Replays a run of trelmo-bridge";
  for (const json::object& r : records_) {
    const std::string k = text(r, "k");
    if (k == "trace" && trace::textOf(r, "started")) {
      description += " started " + text(r, "started");
    } else if (k == "start") {
      description += " on the " + text(r, "backend") + " stack";
      if (trace::textOf(r, "world")) description += " (world " + text(r, "world") + ")";
      break;
    }
  }
  description += ", made from its trace by trelmo-replay.";
  if (replay_.inputEndedSeconds) {
    const std::string end = "the host's input ended at " +
                            secondsText(*replay_.inputEndedSeconds * 1000.0) + " (" +
                            replay_.inputEndCause + ")";
    description += " The run ended when " + end +
                   ": a replay ends the same way when its host ends its input then.";
    warn("the run ended when " + end +
         "; a world cannot end the input: end it then, or the replay goes on past the run");
  }
  replay_.description = std::move(description);
  return std::move(replay_);
}

}  // namespace

Replay worldFromTrace(const std::vector<json::object>& records) {
  return Builder(records).build();
}

}  // namespace trelmo::replay
