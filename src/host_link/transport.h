// The two host transports: the client side of the host app's Unix stream socket (on
// Windows: its named pipe, \\.\pipe\<name>), and the standard streams. The readers turn
// input bytes into lines for `handle(line:)`. The system side of each lives in
// transport_posix.cpp or transport_win.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/decoded_payload.h"
#include "host_link/line_assembly.h"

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
// connect) or the connect fails. On Windows the path names the host's named pipe (the same
// bound applies, so a host has one rule everywhere); the answer is a C runtime descriptor
// over the pipe, opened for overlapped I/O so that reading and writing go on at once.
std::optional<int> connectToApp(const std::string& path);

// Readies the standard streams and the process for the host link, before any thread
// starts: POSIX systems ignore SIGPIPE (a write to a host that has gone fails instead);
// Windows puts standard input, output and error into binary mode, or every line feed
// written would become a carriage return and line feed.
void prepareStandardStreams();

using LineHandler = std::function<void(std::string_view)>;
// A line, and the decoded bytes of its `b64` value when they were decoded on the way
// (the handler may take them; the line's text then holds that value empty), else null.
using DecodedLineHandler = std::function<void(std::string_view, DecodedPayload*)>;

// The longest command line taken, in bytes without its line feed. Far above any payload a
// host sends in practice (a 64 MiB line carries a `send` of almost 48 MiB), and low enough that the
// line, its parsed form and its decoded bytes fit in memory together.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Why the reader could not take a line.
enum class LineDrop { TooLong, OutOfMemory };
// Called once per line that is dropped whole, on the reader thread.
using LineDropHandler = std::function<void(LineDrop)>;

// "строка команды длиннее <bytes> байт пропущена"
std::string lineTooLongNote(std::size_t maxLineBytes);

// The bytes of an unfinished line. A line that grows past the bound (or past the memory
// left) is dropped whole: its bytes are let go at once and reading goes on after its line
// feed. The bound counts the line's content: a carriage return right before the line feed
// is part of the terminator, so a line may hold one byte more when that byte is it. The
// memory of a long line is returned once it has been handed on.
//
// A large `b64` value is decoded as its bytes arrive (see LineAssembly): a line is then
// handed on as its text without that value, with the decoded bytes beside it.
class LineBuffer {
 public:
  LineBuffer(std::size_t maxLineBytes, LineDropHandler onDrop,
             std::size_t minDecodedChars = LineAssembly::kNeverDecode)
      : maxLineBytes_(maxLineBytes), onDrop_(std::move(onDrop)), line_(minDecodedChars) {}

  // Hands every line that `bytes` completes to `deliver(text, payload)`, without its line
  // feed, and keeps an unfinished last line. Lines wholly inside `bytes` are passed without
  // a copy unless a value of theirs is decoded. `payload` is null, or the decoded bytes
  // of the line's `b64`, which `deliver` may take.
  template <typename Deliver>
  void split(std::string_view bytes, Deliver&& deliver);

  // Hands on the unfinished last line, if any and within the bound, as split() does.
  template <typename Deliver>
  void finish(Deliver&& deliver);

  std::size_t pendingBytes() const { return line_.lineBytes(); }
  std::size_t capacity() const { return line_.capacity(); }

 private:
  // Adds `piece` to the unfinished line; false when the line is dropped.
  bool keep(std::string_view piece);
  // Whether a whole line (without its line feed) is within the bound.
  bool fits(std::size_t size, char last) const {
    return size <= maxLineBytes_ || (size == maxLineBytes_ + 1 && last == '\r');
  }
  template <typename Deliver>
  void deliverKept(Deliver& deliver);
  void drop(LineDrop why);
  void release() { line_.clear(); }

  const std::size_t maxLineBytes_;
  LineDropHandler onDrop_;
  LineAssembly line_;
  bool skipping_ = false;  // inside a dropped line, until its line feed
};

template <typename Deliver>
void LineBuffer::deliverKept(Deliver& deliver) {
  try {
    line_.finish();
  } catch (const std::bad_alloc&) {
    drop(LineDrop::OutOfMemory);
    skipping_ = false;
    return;
  }
  deliver(std::string_view(line_.text()), line_.payload());
  release();
}

template <typename Deliver>
void LineBuffer::split(std::string_view bytes, Deliver&& deliver) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = bytes.find('\n', start);
    const std::string_view piece =
        bytes.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf == std::string_view::npos) {
      if (!skipping_) keep(piece);
      return;
    }
    start = lf + 1;
    if (std::exchange(skipping_, false)) continue;  // the end of a dropped line
    if (line_.empty()) {
      if (!fits(piece.size(), piece.empty() ? '\0' : piece.back())) {
        drop(LineDrop::TooLong);
        skipping_ = false;
        continue;
      }
      // No value of a line this short is decoded: it goes on as it stands.
      if (piece.size() <= line_.minDecodedChars()) {
        deliver(piece, static_cast<DecodedPayload*>(nullptr));
        continue;
      }
    }
    if (!keep(piece)) {
      skipping_ = false;
      continue;
    }
    if (!fits(line_.lineBytes(), line_.text().empty() ? '\0' : line_.text().back())) {
      drop(LineDrop::TooLong);
      skipping_ = false;
      continue;
    }
    deliverKept(deliver);
  }
}

template <typename Deliver>
void LineBuffer::finish(Deliver&& deliver) {
  if (std::exchange(skipping_, false)) return;
  if (line_.empty()) return;
  if (line_.lineBytes() > maxLineBytes_) {
    // No terminator follows, so a last carriage return is content and over the bound.
    drop(LineDrop::TooLong);
    skipping_ = false;
    return;
  }
  deliverKept(deliver);
}

// A handler of whole lines as one of lines with decoded values (it is never given any).
inline DecodedLineHandler wholeLines(LineHandler onLine) {
  return [onLine = std::move(onLine)](std::string_view line, DecodedPayload*) { onLine(line); };
}

// Socket framing: only a line feed ends a line (a carriage return before it stays in the
// line); a line that is not valid UTF-8 is dropped unseen; a line longer than the bound is
// dropped with a report.
class SocketLineSplitter {
 public:
  // Every line whole, as text.
  explicit SocketLineSplitter(LineHandler onLine, std::size_t maxLineBytes = kMaxLineBytes,
                              LineDropHandler onDrop = {})
      : onLine_(wholeLines(std::move(onLine))), buffer_(maxLineBytes, std::move(onDrop)) {}
  // Large `b64` values decoded on the way.
  SocketLineSplitter(DecodedLineHandler onLine, std::size_t maxLineBytes, LineDropHandler onDrop,
                     std::size_t minDecodedChars = LineAssembly::kMinDecodedChars)
      : onLine_(std::move(onLine)), buffer_(maxLineBytes, std::move(onDrop), minDecodedChars) {}
  // Takes the bytes of one read and passes on every line they complete, in order.
  void feed(std::string_view bytes);
  // The bytes of an unfinished line, kept until its line feed arrives.
  std::size_t pendingBytes() const { return buffer_.pendingBytes(); }

 private:
  DecodedLineHandler onLine_;
  LineBuffer buffer_;
};

// Standard-input framing: a line feed or a carriage return and line feed ends a line;
// ill-formed UTF-8 is replaced by U+FFFD; at the end a last line without terminator
// is still passed on. A line longer than the bound, or one whose repair finds no memory
// (it may grow threefold), is dropped with a report.
class StdinLineSplitter {
 public:
  explicit StdinLineSplitter(LineHandler onLine, std::size_t maxLineBytes = kMaxLineBytes,
                             LineDropHandler onDrop = {})
      : onLine_(wholeLines(std::move(onLine))),
        onDrop_(onDrop),
        buffer_(maxLineBytes, std::move(onDrop)) {}
  StdinLineSplitter(DecodedLineHandler onLine, std::size_t maxLineBytes, LineDropHandler onDrop,
                    std::size_t minDecodedChars = LineAssembly::kMinDecodedChars)
      : onLine_(std::move(onLine)),
        onDrop_(onDrop),
        buffer_(maxLineBytes, std::move(onDrop), minDecodedChars) {}
  void feed(std::string_view bytes);
  // End of input: passes on the unterminated last line, if any.
  void finish();
  std::size_t pendingBytes() const { return buffer_.pendingBytes(); }
  // The memory kept for repairing lines between them.
  std::size_t repairCapacity() const { return repaired_.capacity(); }

 private:
  // Passes on a whole line, repaired when it is not valid UTF-8.
  void pass(std::string_view line, DecodedPayload* payload);
  void deliver(std::string_view raw, DecodedPayload* payload);

  DecodedLineHandler onLine_;
  LineDropHandler onDrop_;
  LineBuffer buffer_;
  std::string repaired_;
};

// Reader thread bodies. Each reads until end of input (or a read error) and returns why,
// in a few words for the trace; the caller then ends the process behind the lines already
// handed on. Bytes of an unfinished line on the socket are discarded; on standard input
// they are the last line. A descriptor left non-blocking by the parent is waited on, never
// taken for the end. The bytes of a read land on the thread's stack, not in memory that
// could run out.
std::string_view runSocketReader(int socketFd, SocketLineSplitter& splitter);
std::string_view runStdinReader(int stdinFd, StdinLineSplitter& splitter);

}  // namespace trelmo
