#include "host_link/transport.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host_link/socket_io.h"
#include "host_link/utf8.h"

namespace trelmo {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Reads into `chunk` until data, end of input (0) or an error (-1); retries EINTR.
ssize_t readSome(int fd, std::vector<char>& chunk) {
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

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

namespace {

// Hands every line that `bytes` completes to `deliver`, without its line feed; keeps an
// unfinished last line in `buffer`. Lines wholly inside `bytes` are passed without a copy.
template <typename Deliver>
void splitLines(std::string& buffer, std::string_view bytes, Deliver deliver) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::string_view line = bytes.substr(start, lf - start);
    if (!buffer.empty()) {
      buffer.append(line);
      line = buffer;
    }
    deliver(line);
    buffer.clear();
    start = lf + 1;
  }
  buffer.append(bytes.substr(start));
}

}  // namespace

void SocketLineSplitter::feed(std::string_view bytes) {
  splitLines(buffer_, bytes, [this](std::string_view line) {
    if (utf8::isValid(line)) onLine_(line);
  });
}

void StdinLineSplitter::deliver(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (utf8::isValid(raw)) {
    onLine_(raw);
    return;
  }
  repaired_.clear();
  utf8::appendRepaired(repaired_, raw);
  onLine_(repaired_);
}

void StdinLineSplitter::feed(std::string_view bytes) {
  splitLines(buffer_, bytes, [this](std::string_view line) { deliver(line); });
}

void StdinLineSplitter::finish() {
  if (buffer_.empty()) return;
  // An unterminated last line keeps a trailing carriage return: only "\r\n" and "\n"
  // count as terminators.
  std::string last = std::move(buffer_);
  buffer_.clear();
  if (utf8::isValid(last)) {
    onLine_(last);
    return;
  }
  repaired_.clear();
  utf8::appendRepaired(repaired_, last);
  onLine_(repaired_);
}

std::string_view runSocketReader(int socketFd, const LineHandler& onLine) {
  SocketLineSplitter splitter(onLine);
  std::vector<char> chunk(kReadChunkBytes);
  for (;;) {
    const ssize_t n = readSome(socketFd, chunk);
    // End of stream, or a read error, which we treat the same: the host is gone.
    if (n <= 0) return n == 0 ? "host closed the socket" : "socket read failed";
    splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

std::string_view runStdinReader(int stdinFd, const LineHandler& onLine) {
  StdinLineSplitter splitter(onLine);
  std::vector<char> chunk(kReadChunkBytes);
  for (;;) {
    const ssize_t n = readSome(stdinFd, chunk);
    if (n <= 0) {
      splitter.finish();
      return n == 0 ? "end of standard input" : "standard input read failed";
    }
    splitter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace trelmo
