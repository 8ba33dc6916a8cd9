// The two host transports: the client side of the host app's Unix stream socket, and the
// standard streams. The readers turn input bytes into lines for `handle(line:)`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trelmo {

// The longest socket path, in UTF-8 bytes, that fits the 104-byte sun_path with its NUL.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

inline constexpr std::string_view kConnectFailedNote =
    "не удалось подключиться к сокету приложения: ";

// The socket path from the command line: the argument after the first one that equals
// "--socket" exactly; none (stdio mode) when there is no such argument or it is last.
std::optional<std::string> socketPathFromArgs(int argc, const char* const* argv);

// Connects to the host app's socket. Answers the connected descriptor, or nothing when the
// socket cannot be made, the path is longer than kMaxSocketPathBytes (refused before any
// connect) or the connect fails.
std::optional<int> connectToApp(const std::string& path);

using LineHandler = std::function<void(std::string_view)>;

// Socket framing: only a line feed ends a line (a carriage return before it stays in the
// line); a line that is not valid UTF-8 is dropped unseen; no length limit.
class SocketLineSplitter {
 public:
  explicit SocketLineSplitter(LineHandler onLine) : onLine_(std::move(onLine)) {}
  // Takes the bytes of one read and passes on every line they complete, in order.
  void feed(std::string_view bytes);
  // The bytes of an unfinished line, kept until its line feed arrives.
  std::size_t pendingBytes() const { return buffer_.size(); }

 private:
  LineHandler onLine_;
  std::string buffer_;
};

// Standard-input framing: a line feed or a carriage return and line feed ends a line;
// ill-formed UTF-8 is replaced by U+FFFD; at the end a last line without terminator
// is still passed on.
class StdinLineSplitter {
 public:
  explicit StdinLineSplitter(LineHandler onLine) : onLine_(std::move(onLine)) {}
  void feed(std::string_view bytes);
  // End of input: passes on the unterminated last line, if any.
  void finish();

 private:
  void deliver(std::string_view raw);

  LineHandler onLine_;
  std::string buffer_;
  std::string repaired_;
};

// Reader thread bodies. Each reads until end of input (or a read error) and returns why,
// in a few words for the trace; the caller then ends the process behind the lines already
// handed on. Bytes of an unfinished line on the socket are discarded; on standard input
// they are the last line.
std::string_view runSocketReader(int socketFd, const LineHandler& onLine);
std::string_view runStdinReader(int stdinFd, const LineHandler& onLine);

}  // namespace trelmo
