// The console's state between the user and the bridge: turns commands into JSON lines for the
// bridge and the bridge's events into lines for people. No I/O and no clock of its own: the
// caller passes the time, in seconds on a steady clock, with every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "format.h"

namespace trelmo::console {

// How long a script waits for the bridge's `ready`, in seconds.
inline constexpr double kReadyWaitSeconds = 10.0;
// How long a script's `scan`, `connect` or `pair` may take before the script moves on, in
// seconds: longer than the bridge's own slowest answer (a full attempt with its recoveries).
inline constexpr double kCommandWaitSeconds = 120.0;

// What a step asks the caller to do.
struct Step {
  std::vector<std::string> show;      // lines for people, without line feeds
  std::vector<std::string> toBridge;  // JSON lines for the bridge, without line feeds
  bool quit = false;
};

// The id the console's sends carry, so that the bridge answers each.
inline constexpr std::string_view kSendId = "send";

class Session {
 public:
  // `script`: lines come from a script, which waits for what each command started.
  // A script starts once the bridge is ready, so its lines follow `ready` and the note
  // after it.
  Session(Style style, bool script, double now) : style_(style), script_(script), commandAt_(now) {
    startWait({"ready"}, kReadyWaitSeconds, now);
  }

  // One line typed by the user (or read from a script).
  Step command(std::string_view line, double now);
  // One line from the bridge.
  Step event(std::string_view line, double now);
  // Called when the time given by `waitDeadline()` has come.
  Step waitExpired(double now);

  // A connect is under way: from a `connect` until `connected`, `closed` or `disconnect`.
  bool connecting() const { return connectStartedAt_.has_value(); }
  double connectStartedAt() const { return connectStartedAt_.value_or(0); }
  const std::string& connectAddress() const { return connectAddress_; }

  // Scripts: the last command waits for one of these events before the next line is read.
  bool waiting() const { return !waitFor_.empty(); }
  double waitDeadline() const { return waitDeadline_; }
  // A wait that ended by its time limit; scripts then end with a failure status.
  bool anyWaitExpired() const { return waitExpired_; }

  // Completions of `word`, the word under the cursor, given the line before it.
  std::vector<std::string> completions(std::string_view lineBefore, std::string_view word) const;

  // The addresses of the last scan's table, in order.
  const std::vector<DeviceRow>& devices() const { return devices_; }

 private:
  Step sendCommand(std::string kind, std::string jsonLine, double now);
  std::optional<std::string> resolve(const Target& target, Step& step) const;
  void startWait(std::vector<std::string> events, double seconds, double now);
  std::string elapsed(double now) const;

  Style style_;
  bool script_;
  double commandAt_;
  std::vector<DeviceRow> devices_;
  std::optional<double> connectStartedAt_;
  std::string connectAddress_;
  std::vector<std::string> waitFor_;
  double waitDeadline_ = 0;
  bool waitExpired_ = false;
};

}  // namespace trelmo::console
