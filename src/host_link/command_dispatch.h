// Command lines from the host: `CommandHandler::handle` parses a line on the reader
// thread and posts it; `dispatchCommand` runs on the main thread and calls the target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/event.h"
#include "base/executor.h"
#include "host_link/last_command_time.h"

namespace trelmo {

// The bridge operations that host commands call. The process forwards them to the
// Bridge; tests record them.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual void scan(std::int64_t seconds) = 0;
  virtual void stopScan() = 0;
  virtual void pair(const std::string& address) = 0;
  virtual void connect(const std::string& address, bool autoReconnect) = 0;
  virtual void send(std::string_view base64) = 0;
  virtual void disconnect() = 0;
};

inline constexpr std::int64_t kDefaultScanSeconds = 8;
inline constexpr std::string_view kUnknownCommandNote = "незнакомая команда: ";

// Acts on one parsed command. Required keys of the wrong type drop the command without
// any output; an unknown `t` (compared exactly, letter case included) is noted.
// `seconds` counts only as a JSON integer: 5.5, 1.0, 1e2, "5" and true give 8, and so
// does an integer too large for 64 bits (the parser gives a double for it); an integer
// between 2^63 and 2^64-1 is taken as the largest int64 (the scan bounds it anyway).
void dispatchCommand(std::string_view t, const boost::json::object& command, CommandTarget& target,
                     EventSink& sink);

// `handle(line:)`: stamps lastCommandAt, parses the line strictly (UTF-8 checked, no
// comments, no trailing commas, nesting at most 32 deep), drops anything that is not an
// object with a text `t`, and posts the command to the executor. Never writes anything.
class CommandHandler {
 public:
  CommandHandler(Executor& executor, CommandTarget& target, EventSink& sink,
                 LastCommandTime& lastCommandAt, const WallClock& clock)
      : executor_(executor),
        target_(target),
        sink_(sink),
        lastCommandAt_(lastCommandAt),
        clock_(clock) {}

  // Called on the reader thread, once per line, in arrival order.
  void handle(std::string_view line);

 private:
  Executor& executor_;
  CommandTarget& target_;
  EventSink& sink_;
  LastCommandTime& lastCommandAt_;
  const WallClock& clock_;
};

inline constexpr unsigned kMaxCommandDepth = 32;

}  // namespace trelmo
