// Writing to the host within the stall limit, on POSIX systems.
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "host_link/host_output.h"
#include "host_link/socket_io.h"

namespace trelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After poll says a pipe is writable, a write of at most this many bytes does not block.
constexpr std::size_t kStreamPiece = PIPE_BUF;

// Waits until `fd` takes more bytes or `deadline` passes. False on time-out. Where poll
// cannot watch the descriptor (a terminal on some systems) the write is left to block.
bool waitWritable(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    // Writable, or an error or hang-up that the write itself will report.
    return true;
  }
}

}  // namespace

OutputKind outputKindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OutputKind::Stream;
  if (S_ISSOCK(st.st_mode)) return OutputKind::Socket;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return OutputKind::File;
  return OutputKind::Stream;
}

WriteOutcome writeWithin(int fd, std::string_view data, OutputKind kind,
                         std::chrono::milliseconds stallLimit) {
  const char* p = data.data();
  std::size_t left = data.size();
  auto deadline = SteadyClock::now() + stallLimit;
  while (left > 0) {
    // A blocking pipe or terminal would hold us for as long as its reader pleases: write
    // only once it has room, and no more than room is sure to take.
    if (kind == OutputKind::Stream && !waitWritable(fd, deadline)) return WriteOutcome::Stalled;
    ssize_t n = -1;
    switch (kind) {
      case OutputKind::Socket:
        n = ::send(fd, p, left, MSG_DONTWAIT | kSendNoSignal);
        break;
      case OutputKind::Stream:
        n = ::write(fd, p, std::min(left, kStreamPiece));
        break;
      case OutputKind::File:
        n = ::write(fd, p, left);
        break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (kind != OutputKind::Stream && !waitWritable(fd, deadline)) {
          return WriteOutcome::Stalled;
        }
        continue;
      }
      return WriteOutcome::Failed;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    deadline = SteadyClock::now() + stallLimit;  // the host took bytes: it is reading
  }
  return WriteOutcome::Written;
}

}  // namespace trelmo
