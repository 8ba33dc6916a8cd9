// Writing to the host within the stall limit, on Windows. The host's named pipe is opened
// for overlapped I/O, so a write that its reader does not take is waited for at most the
// limit and then cancelled. Standard output is usually an anonymous pipe, which Windows
// offers only for synchronous I/O: a write there completes inside the call, so the stall
// limit cannot cut it short (a host that stops reading its standard output holds the
// writing thread until it reads again or closes the pipe).
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "host_link/host_output.h"
#include "host_link/win_io.h"

namespace trelmo {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One transfer at most this long: a DWORD counts it, and a pipe's reader takes a large
// write in pieces anyway.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

}  // namespace

OutputKind outputKindOf(int fd) {
  const HANDLE handle = handleOf(fd);
  switch (::GetFileType(handle)) {
    case FILE_TYPE_DISK:
      return OutputKind::File;
    case FILE_TYPE_PIPE:
      return OutputKind::Socket;  // the host's named pipe, or an anonymous pipe
    default:
      return OutputKind::Stream;  // a console
  }
}

WriteOutcome writeWithin(int fd, std::string_view data, OutputKind,
                         std::chrono::milliseconds stallLimit) {
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return WriteOutcome::Failed;
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const auto limit = std::clamp<std::chrono::milliseconds::rep>(stallLimit.count(), 0,
                                                                  INFINITE - 1);
    const IoResult r = transfer(handle, IoDirection::Write, const_cast<char*>(p),
                                static_cast<DWORD>(std::min(left, kMaxPiece)),
                                static_cast<DWORD>(limit));
    if (r.status == IoStatus::TimedOut) return WriteOutcome::Stalled;
    if (r.status == IoStatus::Failed || r.bytes == 0) return WriteOutcome::Failed;
    // The reader took bytes: the limit starts again for the rest.
    p += r.bytes;
    left -= r.bytes;
  }
  return WriteOutcome::Written;
}

}  // namespace trelmo
