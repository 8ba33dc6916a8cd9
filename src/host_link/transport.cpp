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

}  // namespace trelmo
