#include "host_link/input_backlog.h"

namespace trelmo {

void InputBacklog::waitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!full()) return;
  readerWaiting_ = true;
  room_.wait(lock, [this] { return drained(); });
  readerWaiting_ = false;
}

void InputBacklog::added(std::size_t weight) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ += weight;
  ++lines_;
}

void InputBacklog::handled(std::size_t weight) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ -= weight;
    --lines_;
    // The reader is woken once the backlog has drained to half, not for every handled line.
    wake = readerWaiting_ && drained();
  }
  if (wake) room_.notify_one();
}

std::size_t InputBacklog::pendingBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::size_t InputBacklog::pendingLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace trelmo
