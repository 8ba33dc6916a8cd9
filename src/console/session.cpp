/*
 * Each user line is parsed into a command variant and visited; the branches that reach the bridge
 * go through `sendCommand`, which notes the time and, in a script, the events to wait for. Bridge
 * lines come back through `event`, which renders them first and then checks whether they end that
 * wait; `waitExpired` ends it by time instead. Both directions share the device table: a scan
 * empties it, `device` events fill it, and `resolve` and `completions` read it. The connect start
 * time is shared too, set by a connect and cleared by its outcome or by a disconnect.
 */
#include "session.h"

#include <boost/json.hpp>

#include <algorithm>
#include <type_traits>

#include "base/base64.h"
#include "base/event_kinds.h"

namespace trelmo::console {

namespace {

// A missing key and a value of another type both give an empty string, so callers treat empty as
// absent.
std::string text(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Keeps "absent or not a boolean" apart from false: `closed` needs all three cases, while other
// callers fold the first into false with `value_or`.
std::optional<bool> boolean(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so both are read. A
// negative number, a fraction or a missing key gives 0.
std::uint32_t classOfDevice(const boost::json::object& object) {
  const boost::json::value* value = object.if_contains("cod");
  if (!value) return 0;
  if (value->is_int64() && value->as_int64() >= 0)
    return static_cast<std::uint32_t>(value->as_int64());
  if (value->is_uint64()) return static_cast<std::uint32_t>(value->as_uint64());
  return 0;
}

// "error" as "error [code]" when the event carries its code.
std::string withCode(std::string kind, const boost::json::object& object) {
  const std::string code = text(object, "code");
  return code.empty() ? kind : kind + " [" + code + "]";
}

// The `status` answer in one line: "status: adapter on, permission allowed, not scanning,
// attempt open a4-…, channel open to a4-… (MTU 990)".
std::string statusLine(const boost::json::object& object) {
  std::string line = "status: adapter " + text(object, "adapter") + ", permission " +
                     text(object, "permission") + ", ";
  if (boolean(object, "scanning").value_or(false)) {
    line += "scanning";
    // The time left is added when the bridge sent it as an integer; otherwise the line says just
    // "scanning".
    if (const auto* left = object.if_contains("scanEndsInMs"); left && left->is_int64())
      line += " (ends within " + std::to_string(left->as_int64()) + " ms)";
  } else {
    line += "not scanning";
  }
  line += ", attempt " + text(object, "phase");
  if (const std::string addr = text(object, "addr"); !addr.empty()) line += " " + addr;
  if (boolean(object, "channelOpen").value_or(false)) {
    line += ", channel open to " + text(object, "channelAddr");
    if (const auto* mtu = object.if_contains("mtu"); mtu && mtu->is_int64())
      line += " (MTU " + std::to_string(mtu->as_int64()) + ")";
  } else {
    line += ", no channel";
  }
  return line;
}

// `substr` clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end. An empty prefix matches everything, which makes completion of an empty
// word list every candidate.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Changes ASCII letters alone, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string plural(std::size_t count, std::string_view one) {
  return std::to_string(count) + " " + std::string(one) + (count == 1 ? "" : "s");
}

}  // namespace

// Counts from the last command sent, or from construction before the first one: sent at 12.0 and
// called at 13.5, it formats 1.5.
std::string Session::elapsed(double now) const {
  return "+" + formatSeconds(now - commandAt_) + " s";
}

// Replaces any earlier wait. Outside a script `waitFor_` stays empty, so `waiting()` is false and
// input is not held up.
void Session::startWait(std::vector<std::string> events, double seconds, double now) {
  if (!script_) return;
  waitFor_ = std::move(events);
  waitDeadline_ = now + seconds;
}

// A typed address passes through without a look at the table. Numbers count from 1: with three
// devices, 3 reads index 2, and 4 puts an error in `step` and returns nothing, so the caller must
// return that step.
std::optional<std::string> Session::resolve(const Target& target, Step& step) const {
  if (!target.number) return target.address;
  const std::size_t number = *target.number;
  if (number > devices_.size()) {
    step.show.push_back(style_.red("error: no device " + std::to_string(number) +
                                   " in the last scan (" +
                                   (devices_.empty() ? std::string("no scan yet: type scan")
                                                     : plural(devices_.size(), "device")) +
                                   ")"));
    return std::nullopt;
  }
  return devices_[number - 1].address;
}

// The line goes out as given; `kind` steers just the local state. Kinds without a branch, such as
// `send` and `stop-scan`, start no wait, so a script reads on at once.
Step Session::sendCommand(std::string kind, std::string jsonLine, double now) {
  Step step;
  step.toBridge.push_back(std::move(jsonLine));
  commandAt_ = now;
  if (kind == "scan") {
    // Emptied before the new results arrive, so that numbering restarts at 1 and the table header
    // is shown again.
    devices_.clear();
    startWait({"scan-done"}, kCommandWaitSeconds, now);
  } else if (kind == "pair") {
    startWait({"pair-result"}, kCommandWaitSeconds, now);
  } else if (kind == "connect") {
    connectStartedAt_ = now;
    // Either outcome ends the wait, so a failed attempt does not hold a script until the deadline.
    startWait({"connected", "closed"}, kCommandWaitSeconds, now);
  } else if (kind == "disconnect") {
    // The attempt counts as over at once, without the bridge's answer, and a later `connected`
    // shows no duration.
    connectStartedAt_.reset();
  } else if (kind == "status") {
    startWait({"status"}, kCommandWaitSeconds, now);
  }
  return step;
}

Step Session::command(std::string_view line, double now) {
  Command command = parseCommand(line);
  return std::visit(
      [&](auto& c) -> Step {
        using T = std::decay_t<decltype(c)>;
        // Carries the answers made here. Branches that send return the step from `sendCommand`
        // instead; nothing is lost, as `resolve` writes to this one just when it fails.
        Step step;
        if constexpr (std::is_same_v<T, Empty>) {
          return step;
        } else if constexpr (std::is_same_v<T, Invalid>) {
          step.show.push_back(style_.red("error: " + c.message));
          return step;
        } else if constexpr (std::is_same_v<T, Help>) {
          step.show = helpLines();
          return step;
        } else if constexpr (std::is_same_v<T, Quit>) {
          step.quit = true;
          return step;
        } else if constexpr (std::is_same_v<T, Scan>) {
          boost::json::object json{{"t", "scan"}};
          if (c.seconds) json["seconds"] = *c.seconds;
          return sendCommand("scan", boost::json::serialize(json), now);
        } else if constexpr (std::is_same_v<T, StopScan>) {
          return sendCommand("stop-scan", R"({"t":"stop-scan"})", now);
        } else if constexpr (std::is_same_v<T, Pair>) {
          const std::optional<std::string> address = resolve(c.target, step);
          if (!address) return step;
          return sendCommand(
              "pair",
              boost::json::serialize(boost::json::object{{"t", "pair"}, {"addr", *address}}), now);
        } else if constexpr (std::is_same_v<T, Connect>) {
          const std::optional<std::string> address = resolve(c.target, step);
          if (!address) return step;
          boost::json::object json{{"t", "connect"}, {"addr", *address}};
          if (c.autoReconnect) json["auto"] = true;
          // Kept after the attempt ends, until the next connect replaces it.
          connectAddress_ = *address;
          return sendCommand("connect", boost::json::serialize(json), now);
        } else if constexpr (std::is_same_v<T, Send>) {
          // With an id, the bridge says why a send went nowhere (no channel yet, or no
          // longer); its `sent` needs no line.
          return sendCommand("send",
                             boost::json::serialize(boost::json::object{
                                 {"t", "send"},
                                 {"b64", trelmo::encodeBase64(c.bytes.data(), c.bytes.size())},
                                 {"id", kSendId}}),
                             now);
        } else if constexpr (std::is_same_v<T, Status>) {
          return sendCommand("status", R"({"t":"status"})", now);
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          Step sent = sendCommand("disconnect", R"({"t":"disconnect"})", now);
          sent.show.push_back("disconnected");
          return sent;
        } else if constexpr (std::is_same_v<T, Wait>) {
          if (!script_) {
            step.show.push_back(
                style_.red("error: wait is for scripts; here the events show as they come"));
            return step;
          }
          // Only the events the bridge writes can be waited for.
          for (const std::string& kind : c.events) {
            // Checked before the wait starts: a misspelt event could not arrive and would hold the
            // script for the whole time limit.
            if (std::find(kEventKinds.begin(), kEventKinds.end(), kind) == kEventKinds.end()) {
              step.show.push_back(style_.red("error: wait: unknown event " + kind));
              return step;
            }
          }
          // Nothing is sent and `commandAt_` stays, so times in notes still count from the last
          // command sent.
          startWait(c.events, c.seconds, now);
          return step;
        } else {
          // A new command type without its own branch fails to compile here instead of being sent
          // as raw JSON.
          static_assert(std::is_same_v<T, RawJson>);
          if (c.kind == "connect") {
            // This `parse` overload throws on bad JSON and `as_object` on a non-object, so
            // `c.line` must already hold a JSON object.
            boost::json::value value = boost::json::parse(c.line);
            connectAddress_ = text(value.as_object(), "addr");
          }
          // Raw JSON takes the same path as a typed command: a raw `scan` also empties the table
          // and starts a script's wait.
          return sendCommand(c.kind, c.line, now);
        }
      },
      command);
}

Step Session::event(std::string_view line, double now) {
  Step step;
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(line, error);
  const boost::json::object* object = error ? nullptr : value.if_object();
  const std::string kind = object ? text(*object, "t") : std::string();
  // Bad JSON, a non-object and a missing `t` all end here: the line is shown as it came and cannot
  // end a wait.
  if (kind.empty()) {
    step.show.push_back(style_.dim("bridge: " + std::string(line)));
    return step;
  }

  if (kind == "ready") {
    step.show.push_back(style_.dim("bridge ready"));
  } else if (kind == "note") {
    step.show.push_back(style_.dim("  " + elapsed(now) + "  " + text(*object, "text")));
  } else if (kind == "device") {
    DeviceRow row;
    row.address = text(*object, "addr");
    row.name = text(*object, "name");
    row.paired = boolean(*object, "paired").value_or(false);
    row.classOfDevice = classOfDevice(*object);
    const auto known = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const DeviceRow& d) { return d.address == row.address; });
    // A repeated address updates the stored row without printing it again, so the table holds one
    // row per address.
    if (known != devices_.end()) {
      // Found again (a paired phone answers the search too): keep its number.
      row.number = known->number;
      *known = row;
    } else {
      if (devices_.empty()) step.show.push_back(deviceTableHeader(style_));
      // Matches the index arithmetic in `resolve`: the third device gets number 3 and lands at
      // index 2.
      row.number = devices_.size() + 1;
      devices_.push_back(row);
      step.show.push_back(deviceTableRow(row));
    }
  } else if (kind == "scan-done") {
    step.show.push_back("scan done: " + plural(devices_.size(), "device") +
                        (devices_.empty() ? "" : "; connect <number> to connect"));
  } else if (kind == "pair-result") {
    const bool ok = boolean(*object, "ok").value_or(false);
    const std::string shown = "pair " + text(*object, "addr") + ": " + (ok ? "ok" : "refused");
    step.show.push_back(ok ? shown : style_.red(shown));
  } else if (kind == "connected") {
    std::string address = text(*object, "addr");
    std::string shown = "connected to " + (address.empty() ? std::string("the phone") : address);
    const auto known = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const DeviceRow& d) { return d.address == address; });
    // A name equal to the address is left out, as it would show the same text twice.
    if (known != devices_.end() && known->name != address) shown += " (" + known->name + ")";
    // Without a connect under way there is no start time and no duration is shown. Started at 40.0
    // and connected at 42.5, it formats 2.5.
    if (connectStartedAt_) shown += " in " + formatSeconds(now - *connectStartedAt_) + " s";
    connectStartedAt_.reset();
    step.show.push_back(style_.green(shown));
  } else if (kind == "status") {
    step.show.push_back(statusLine(*object));
  } else if (kind == "sent" && text(*object, "id") == kSendId) {
    // The bytes went out, as the user expects: nothing to say.
  } else if (kind == "data") {
    std::vector<std::uint8_t> bytes;
    const bool valid = trelmo::decodeBase64Strict(text(*object, "b64"), bytes);
    step.show.push_back(valid ? "data: " + renderBytes(bytes)
                              : style_.red("data that is not base64: " + std::string(line)));
  } else if (kind == "error") {
    // The connect start time stays set: an error alone does not end an attempt, `connected` or
    // `closed` does.
    step.show.push_back(style_.red(withCode("error", *object) + ": " + text(*object, "error")));
  } else if (kind == "closed") {
    std::string shown = withCode("closed", *object) + ": " + text(*object, "reason");
    if (const std::optional<bool> recovered = boolean(*object, "recovered")) {
      shown += *recovered ? " (recovered)" : " (not recovered)";
    }
    connectStartedAt_.reset();
    step.show.push_back(style_.yellow(shown));
  } else {
    step.show.push_back(style_.dim("bridge: " + std::string(line)));
  }

  // The deadline is not renewed: with the wait begun at 0 and `ready` at 9, the note must still
  // come before 10. The early return keeps the check below from seeing this event.
  if (kind == "ready" && waitFor_ == std::vector<std::string>{"ready"}) {
    // The note naming the Bluetooth stack follows `ready` at once: a script starts after it,
    // so that it never lands among the first command's lines.
    waitFor_ = {"note"};
    return step;
  }
  // The first listed event to arrive ends the whole wait, whichever it is.
  if (std::find(waitFor_.begin(), waitFor_.end(), kind) != waitFor_.end()) waitFor_.clear();
  return step;
}

// Calling early or with no wait does nothing; a time equal to the deadline counts as expired.
Step Session::waitExpired(double now) {
  Step step;
  if (waitFor_.empty() || now < waitDeadline_) return step;
  std::string kinds;
  // Waiting for `connected` and `closed` gives "no connected or closed in time".
  for (const std::string& kind : waitFor_) kinds += (kinds.empty() ? "" : " or ") + kind;
  step.show.push_back(style_.red("error: no " + kinds + " in time; going on"));
  waitFor_.clear();
  // Stays set for the rest of the session, so one missed wait still counts after later commands
  // succeed.
  waitExpired_ = true;
  return step;
}

// Splits the text before the cursor into words; their number tells which argument is being
// completed.
std::vector<std::string> Session::completions(std::string_view lineBefore,
                                              std::string_view word) const {
  std::vector<std::string> out;
  std::vector<std::string_view> before;
  for (std::size_t i = 0; i < lineBefore.size();) {
    const std::size_t start = lineBefore.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    // `find_first_of` gives `npos` for a last word with no blank after it, and `min` turns that
    // into the line's end. For "connect " the word spans 0 to 7, and the next search finds nothing
    // and stops.
    const std::size_t end = std::min(lineBefore.find_first_of(" \t", start), lineBefore.size());
    before.push_back(lineBefore.substr(start, end - start));
    i = end;
  }
  if (before.empty()) {
    for (const std::string_view command : commandWords()) {
      if (startsWith(command, word)) out.emplace_back(command);
    }
    return out;
  }
  const bool takesAddress = before[0] == "connect" || before[0] == "pair";
  if (takesAddress && before.size() == 1) {
    // Addresses match in either case but are offered as the bridge wrote them; commands, `auto`
    // and event names must match exactly.
    const std::string prefix = lower(word);
    for (const DeviceRow& device : devices_) {
      if (startsWith(lower(device.address), prefix)) out.push_back(device.address);
    }
  } else if (before[0] == "connect" && before.size() == 2 && startsWith("auto", word)) {
    out.emplace_back("auto");
  } else if (before[0] == "wait" && before.size() == 1) {
    for (const std::string_view kind : kEventKinds) {
      if (startsWith(kind, word)) out.emplace_back(kind);
    }
  }
  return out;
}

}  // namespace trelmo::console
