// Where the process writes to the host: event lines to the socket (socket mode) or to
// standard output (stdio mode), diagnostic notes as `note` events or as plain lines on
// standard error.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "base/event.h"

namespace trelmo {

// Writes all of `data` to `fd`, resuming after partial writes and EINTR. A socket is
// written so that a closed peer fails the write instead of raising SIGPIPE (see
// socket_io.h). Answers false when a write failed.
bool writeAll(int fd, std::string_view data, bool isSocket);

class HostOutput final : public EventSink {
 public:
  // `outputHandle`: the connected host socket in socket mode, absent in stdio mode (and
  // in socket mode until the socket is connected).
  explicit HostOutput(std::optional<int> outputHandle, int stdoutFd = 1, int stderrFd = 2)
      : outputHandle_(outputHandle), stdoutFd_(stdoutFd), stderrFd_(stderrFd) {}

  // Sets the connected host socket. Called once, before any other thread starts; it never
  // changes afterwards, so every thread reads it without a lock.
  void setOutputHandle(int fd) { outputHandle_ = fd; }

  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // One whole line under outLock; a failed write loses the event and nothing else.
  void emit(const Event& event) override;
  // A `note` event in socket mode; in stdio mode the text and a line feed on standard
  // error, without the lock.
  void note(std::string_view text) override;

  bool socketMode() const { return outputHandle_.has_value(); }

 private:
  std::optional<int> outputHandle_;
  const int stdoutFd_;
  const int stderrFd_;
  std::mutex outLock_;
};

}  // namespace trelmo
