// The idle watchdog of socket mode: every 60 s it checks how long the host has been
// silent and ends the process when the limit has passed with no channel open.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/channel_open_flag.h"
#include "base/event.h"
#include "host_link/last_command_time.h"

namespace trelmo {

inline constexpr std::chrono::seconds kIdleCheckInterval{60};

// How often the watchdog looks, and the idle time past which it ends the process: the
// program's are 60 s and TrelmoLogic::idleTimeout; a test build may shorten both.
struct IdleBounds {
  std::chrono::milliseconds checkInterval{kIdleCheckInterval};
  std::optional<std::chrono::milliseconds> limit;  // none: TrelmoLogic::idleTimeout
};

class IdleWatchdog {
 public:
  IdleWatchdog(const MonotonicClock& clock, const LastCommandTime& lastCommandAt,
               const ChannelOpenFlag& channelFlag, IdleBounds bounds = {})
      : clock_(clock), lastCommandAt_(lastCommandAt), channelFlag_(channelFlag), bounds_(bounds) {}

  // One check: the note to write before exiting when the process should end now, else
  // nothing.
  std::optional<std::string> check() const;

  // The thread body: sleeps the check interval, checks, and on the verdict notes and
  // exits the process with status 0. Never returns.
  [[noreturn]] void run(EventSink& sink) const;

 private:
  const MonotonicClock& clock_;
  const LastCommandTime& lastCommandAt_;
  const ChannelOpenFlag& channelFlag_;
  const IdleBounds bounds_;
};

// "простой <whole seconds> с — завершаюсь, чтобы не занимать эфир"
std::string idleExitNote(std::chrono::duration<double> idle);

}  // namespace trelmo
