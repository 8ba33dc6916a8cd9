// Back-pressure on the host's input: what the reader has handed to the main thread and
// the main thread has not yet handled. While it is over its bounds the reader waits, so
// a host that writes faster than the bridge handles blocks in its own write instead of
// growing the bridge. Once it has waited, the reader goes on only when the backlog is down
// to half of both bounds, so a host that keeps the bridge full wakes the reader once per
// half a backlog, not once per handled line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace trelmo {

class InputBacklog {
 public:
  // What a line weighs besides its bytes: the parsed command and the posted work item.
  static constexpr std::size_t kLineOverheadBytes = 256;

  InputBacklog(std::size_t maxBytes, std::size_t maxLines)
      : maxBytes_(maxBytes), maxLines_(maxLines) {}

  // The weight of a line of `lineBytes`, as counted against the byte bound.
  static std::size_t weightOf(std::size_t lineBytes) { return lineBytes + kLineOverheadBytes; }

  // Reader thread: at or over either bound, waits until the backlog is down to half of
  // both. A single line may take it over its byte bound; the next one then waits.
  void waitForRoom();
  // Reader thread: a line of this weight was posted.
  void added(std::size_t weight);
  // Main thread: a posted line of this weight has been handled (or dropped).
  void handled(std::size_t weight);

  std::size_t pendingBytes() const;
  std::size_t pendingLines() const;

 private:
  bool full() const { return bytes_ >= maxBytes_ || lines_ >= maxLines_; }
  bool drained() const { return bytes_ <= maxBytes_ / 2 && lines_ <= maxLines_ / 2; }

  const std::size_t maxBytes_;
  const std::size_t maxLines_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  bool readerWaiting_ = false;
};

}  // namespace trelmo
