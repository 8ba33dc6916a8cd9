#include "host_link/transport.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "base/utf8.h"
#include "host_link/socket_io.h"

namespace trelmo {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

std::optional<std::string> socketPathFromArgs(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--socket") continue;
    if (i + 1 < argc) return std::string(argv[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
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

// "строка команды длиннее <bytes> байт пропущена"
std::string lineTooLongNote(std::size_t maxLineBytes) {
  return "строка команды длиннее " + std::to_string(maxLineBytes) + " байт пропущена";
}

namespace {

// Capacity the repair of a line keeps between lines; a longer line's memory is given back.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;

}  // namespace

bool LineBuffer::keep(std::string_view piece) {
  // One byte over the bound is kept for now: it may be the carriage return of a CRLF.
  if (piece.size() > maxLineBytes_ + 1 - line_.lineBytes()) {
    drop(LineDrop::TooLong);
    return false;
  }
  try {
    line_.add(piece);
  } catch (const std::bad_alloc&) {
    drop(LineDrop::OutOfMemory);
    return false;
  }
  return true;
}

void LineBuffer::drop(LineDrop why) {
  release();
  skipping_ = true;
  if (onDrop_) onDrop_(why);
}

void SocketLineSplitter::feed(std::string_view bytes) {
  buffer_.split(bytes, [this](std::string_view line, DecodedPayload* payload) {
    if (utf8::isValid(line)) onLine_(line, payload);
  });
}

void StdinLineSplitter::pass(std::string_view line, DecodedPayload* payload) {
  if (utf8::isValid(line)) {
    onLine_(line, payload);
    return;
  }
  try {
    repaired_.clear();
    utf8::appendRepaired(repaired_, line);
  } catch (const std::bad_alloc&) {
    std::string().swap(repaired_);
    if (onDrop_) onDrop_(LineDrop::OutOfMemory);
    return;
  }
  onLine_(repaired_, payload);
  // The memory of a long line's repair is given back, as the line's own is.
  if (repaired_.capacity() > kKeptLineCapacity) std::string().swap(repaired_);
}

void StdinLineSplitter::deliver(std::string_view raw, DecodedPayload* payload) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  pass(raw, payload);
}

void StdinLineSplitter::feed(std::string_view bytes) {
  buffer_.split(bytes,
                [this](std::string_view line, DecodedPayload* payload) { deliver(line, payload); });
}

void StdinLineSplitter::finish() {
  // An unterminated last line keeps a trailing carriage return: only "\r\n" and "\n"
  // count as terminators.
  buffer_.finish([this](std::string_view last, DecodedPayload* payload) {
    if (!last.empty()) pass(last, payload);
  });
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
