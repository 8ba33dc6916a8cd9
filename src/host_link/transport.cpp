#include "host_link/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "base/utf8.h"

namespace trelmo {
std::optional<std::string> socketPathFromArgs(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--socket") continue;
    if (i + 1 < argc) return std::string(argv[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

// "строка команды длиннее <bytes> байт пропущена"
std::string lineTooLongNote(std::size_t maxLineBytes) {
  return "строка команды длиннее " + std::to_string(maxLineBytes) + " байт пропущена";
}

namespace {

// Capacity an unfinished line keeps between lines; a longer line's memory is given back.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;
// The least a line longer than that grows by at once.
constexpr std::size_t kLongLineStep = std::size_t{8} << 20;

}  // namespace

bool LineBuffer::keep(std::string_view piece) {
  // One byte over the bound is kept for now: it may be the carriage return of a CRLF.
  if (piece.size() > maxLineBytes_ + 1 - buffer_.size()) {
    drop(LineDrop::TooLong);
    return false;
  }
  try {
    const std::size_t size = buffer_.size() + piece.size();
    if (size > buffer_.capacity() && size > kKeptLineCapacity) {
      // A long line grows in large steps: the blocks it leaves behind are big enough to go
      // straight back to the system instead of staying in the heap as freed memory.
      buffer_.reserve(std::max({size, 2 * buffer_.capacity(), kLongLineStep}));
    }
    buffer_.append(piece);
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

void LineBuffer::release() {
  if (buffer_.capacity() > kKeptLineCapacity) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
}

std::string LineBuffer::takeRest() {
  if (std::exchange(skipping_, false)) return {};
  if (buffer_.size() > maxLineBytes_) {
    // No terminator follows, so a last carriage return is content and over the bound.
    drop(LineDrop::TooLong);
    skipping_ = false;
    return {};
  }
  std::string rest = std::move(buffer_);
  buffer_ = std::string();
  return rest;
}

void SocketLineSplitter::feed(std::string_view bytes) {
  buffer_.split(bytes, [this](std::string_view line) {
    if (utf8::isValid(line)) onLine_(line);
  });
}

void StdinLineSplitter::pass(std::string_view line) {
  if (utf8::isValid(line)) {
    onLine_(line);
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
  onLine_(repaired_);
  // The memory of a long line's repair is given back, as the line's own is.
  if (repaired_.capacity() > kKeptLineCapacity) std::string().swap(repaired_);
}

void StdinLineSplitter::deliver(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  pass(raw);
}

void StdinLineSplitter::feed(std::string_view bytes) {
  buffer_.split(bytes, [this](std::string_view line) { deliver(line); });
}

void StdinLineSplitter::finish() {
  // An unterminated last line keeps a trailing carriage return: only "\r\n" and "\n"
  // count as terminators.
  const std::string last = buffer_.takeRest();
  if (last.empty()) return;
  pass(last);
}

}  // namespace trelmo
