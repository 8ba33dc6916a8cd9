#include "host_link/host_output.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "host_link/event_writer.h"
#include "host_link/socket_io.h"
#include "host_link/utf8.h"

namespace trelmo {

bool writeAll(int fd, std::string_view data, bool isSocket) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = isSocket ? ::send(fd, p, left, kSendNoSignal) : ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void HostOutput::emit(const Event& event) {
  // The line is built before the lock so that the lock covers the write alone.
  const std::string line = eventLine(event);
  std::lock_guard<std::mutex> lock(outLock_);
  if (outputHandle_) {
    writeAll(*outputHandle_, line, /*isSocket=*/true);  // failure: the event is lost
  } else {
    // Standard output is written unbuffered, so the line is flushed once written.
    writeAll(stdoutFd_, line, /*isSocket=*/false);
  }
}

void HostOutput::note(std::string_view text) {
  if (outputHandle_) {
    emit(Event("note").text("text", std::string(text)));
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  utf8::appendRepaired(line, text);
  line.push_back('\n');
  writeAll(stderrFd_, line, /*isSocket=*/false);
}

}  // namespace trelmo
