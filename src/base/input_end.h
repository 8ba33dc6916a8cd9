// Whether the host's input has ended.
#pragma once

#include <atomic>

namespace trelmo {

// Marked once by the reader thread when the host's input has ended (its last line is
// already handed on), read on the main thread. From then on the bridge starts no new
// Bluetooth work: the lines still waiting are handled without paging, querying, opening a
// channel, scanning or removing a pairing, and the process leaves right behind them.
class InputEnd {
 public:
  void reach() noexcept { reached_.store(true, std::memory_order_release); }
  bool reached() const noexcept { return reached_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> reached_{false};
};

}  // namespace trelmo
