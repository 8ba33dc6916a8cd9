// The host transports' system side on Windows: the host app's named pipe, and blocking
// reads of it and of standard input on the reader thread.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <span>
#include <string>

#include "host_link/transport.h"
#include "host_link/win_io.h"

namespace trelmo {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

void prepareStandardStreams() {
  for (const int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

std::optional<int> connectToApp(const std::string& path) {
  if (path.size() > kMaxSocketPathBytes) return std::nullopt;
  const std::optional<std::wstring> wide = wideFromUtf8(path);
  if (!wide || wide->empty()) return std::nullopt;
  // One attempt, no retry: a pipe whose instances are all busy is a failed connect, as a
  // refused Unix socket is. Not inherited by child processes (no security attributes).
  const HANDLE pipe = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return std::nullopt;
  // The host's pipe may be in message mode; bytes are read as a stream either way.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(pipe), _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(pipe);
    return std::nullopt;
  }
  return fd;
}

namespace {

// Reads into `chunk` until data, end of input (0) or an error (-1). A broken pipe (the
// writer closed its end) is the end of input.
long long readSome(int fd, std::span<char> chunk) {
  const HANDLE handle = handleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  for (;;) {
    const IoResult r = transfer(handle, IoDirection::Read, chunk.data(),
                                static_cast<DWORD>(chunk.size()), INFINITE);
    if (r.status == IoStatus::Done) {
      // A zero-byte message on a message-mode pipe is no end: read again.
      if (r.bytes == 0 && r.error != ERROR_HANDLE_EOF) continue;
      return static_cast<long long>(r.bytes);
    }
    if (r.error == ERROR_BROKEN_PIPE || r.error == ERROR_HANDLE_EOF ||
        r.error == ERROR_PIPE_NOT_CONNECTED) {
      return 0;
    }
    return -1;
  }
}

}  // namespace

std::string_view runSocketReader(int socketFd, SocketLineSplitter& splitter) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const long long n = readSome(socketFd, chunk);
    // End of stream, or a read error, which we treat the same: the host is gone.
    if (n <= 0) return n == 0 ? "host closed the socket" : "socket read failed";
    splitter.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::string_view runStdinReader(int stdinFd, StdinLineSplitter& splitter) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const long long n = readSome(stdinFd, chunk);
    if (n <= 0) {
      splitter.finish();
      return n == 0 ? "end of standard input" : "standard input read failed";
    }
    splitter.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace trelmo
