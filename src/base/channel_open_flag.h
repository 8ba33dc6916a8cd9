// `channelLock` and `channelIsOpen`: whether a channel to the phone is open.
#pragma once

#include <mutex>

namespace trelmo {

// Whether an RFCOMM channel to the phone is open. Written by the bridge on the main
// thread, read by the idle watchdog thread.
class ChannelOpenFlag {
 public:
  bool isChannelOpen() const {
    std::lock_guard<std::mutex> lock(channelLock_);
    return channelIsOpen_;
  }
  void setChannelOpen(bool open) {
    std::lock_guard<std::mutex> lock(channelLock_);
    channelIsOpen_ = open;
  }

 private:
  mutable std::mutex channelLock_;
  bool channelIsOpen_ = false;
};

}  // namespace trelmo
