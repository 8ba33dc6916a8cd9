// The host transports' system side on POSIX systems: the Unix socket's connect and the
// readers' blocking reads.
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "host_link/socket_io.h"
#include "host_link/transport.h"

namespace trelmo {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

void prepareStandardStreams() {
  // A host that has gone away must fail our writes, not kill us: the reader's end of
  // input ends the process with status 0.
  ::signal(SIGPIPE, SIG_IGN);
}

std::optional<int> connectToApp(const std::string& path) {
  const int fd = openUnixStreamSocket();
  if (fd < 0) return std::nullopt;

  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path must leave room for its NUL in sun_path (104 bytes on macOS; Linux has 108
  // but the host app's limit is the same on every platform).
  static_assert(sizeof address.sun_path >= kMaxSocketPathBytes + 1);
  if (path.size() > kMaxSocketPathBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  // One blocking connect, no retry. (No signal handler is installed, so it is not
  // interrupted; a retried connect after EINTR would not mean the same anyway.)
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

namespace {

// Reads into `chunk` until data, end of input (0) or an error (-1). Retries EINTR, and
// waits for input on a descriptor that the parent left non-blocking (EAGAIN is no end).
ssize_t readSome(int fd, std::span<char> chunk) {
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    if (p.revents & POLLNVAL) {
      // A descriptor poll cannot watch (a terminal on some systems): select can.
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      if (::select(fd + 1, &readable, nullptr, nullptr, nullptr) < 0 && errno != EINTR) {
        return -1;
      }
    }
  }
}

}  // namespace

std::string_view runSocketReader(int socketFd, SocketLineSplitter& splitter) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t n = readSome(socketFd, chunk);
    // End of stream, or a read error, which we treat the same: the host is gone.
    if (n <= 0) return n == 0 ? "host closed the socket" : "socket read failed";
    splitter.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::string_view runStdinReader(int stdinFd, StdinLineSplitter& splitter) {
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t n = readSome(stdinFd, chunk);
    if (n <= 0) {
      splitter.finish();
      return n == 0 ? "end of standard input" : "standard input read failed";
    }
    splitter.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace trelmo
