// An RFCOMM channel over a non-blocking stream socket. A watcher thread of its own waits
// on the socket and posts to the main executor: writable first means the connect finished
// (rfcommChannelOpenComplete with the status its SO_ERROR maps to), then readable means
// data (rfcommChannelData), end of stream or a reset means the phone closed it
// (rfcommChannelClosed). Writes are made on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "base/executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/bluez/radio_sockets.h"

namespace trelmo::bluez {

class RfcommSocketChannel final : public bt::RfcommChannel,
                                  public std::enable_shared_from_this<RfcommSocketChannel> {
 public:
  // The size of the pieces the bridge writes. An RFCOMM socket has no MTU to ask for: the
  // kernel splits every write into frames of the size the two sides agreed on (at most
  // 1008 bytes with the kernel's default L2CAP MTU of 1013), so this is that largest frame.
  static constexpr std::uint16_t kWritePieceBytes = 1008;

  // Takes `fd`, a socket whose non-blocking connect is under way, and starts watching it.
  static std::shared_ptr<RfcommSocketChannel> start(
      Executor& executor, std::shared_ptr<RadioSockets> sockets, int fd,
      std::weak_ptr<bt::RfcommChannelDelegate> delegate);
  ~RfcommSocketChannel() override;

  // bt::RfcommChannel
  // Stops the watcher; rfcommChannelClosed follows through the executor, once.
  void closeChannel() override;
  std::uint16_t getMTU() const override { return kWritePieceBytes; }
  // Writes all of `data`, waiting while the socket's buffer is full (bounded).
  bt::IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) override;

  struct Watch;

 private:
  RfcommSocketChannel(Executor& executor, std::shared_ptr<Watch> watch);
  void reportClosed();

  Executor& executor_;
  std::shared_ptr<Watch> watch_;
  std::thread watcher_;
  bool closing_ = false;  // closeChannel was called (main thread)
};

}  // namespace trelmo::bluez
