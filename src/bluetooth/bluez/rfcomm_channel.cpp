#include "bluetooth/bluez/rfcomm_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "bluetooth/bluez/statuses.h"

namespace trelmo::bluez {

namespace {

// The largest block read at once and handed to the bridge as one data callback.
constexpr std::size_t kReadBlockBytes = 64 * 1024;
// How long a write may wait for room in the socket's buffer before it fails: a phone that
// takes nothing for this long is not responding.
constexpr std::chrono::milliseconds kWriteStallLimit{10'000};

// Waits for `events` on `fd` or for the wake-up pipe; false when woken (the channel is
// being closed) or after `timeoutMs` (-1: no limit).
bool waitFor(int fd, short events, int wakeFd, int timeoutMs, short& revents) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wakeFd >= 0 && fds[1].revents) return false;
    revents = fds[0].revents;
    return true;
  }
}

}  // namespace

// What the watcher thread and the channel share; the socket is closed when both are done.
struct RfcommSocketChannel::Watch {
  int fd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::atomic<bool> stopping{false};
  std::shared_ptr<RadioSockets> sockets;
  std::weak_ptr<bt::RfcommChannelDelegate> delegate;

  ~Watch() {
    for (const int f : {fd, wakeRead, wakeWrite})
      if (f >= 0) ::close(f);
  }

  void stop() {
    if (stopping.exchange(true)) return;
    const char byte = 1;
    while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }
};

namespace {

using Channel = RfcommSocketChannel;

// The watcher: the end of the connect, then data until the stream ends or it is stopped.
void watch(Executor& executor, std::shared_ptr<Channel::Watch> w, std::weak_ptr<Channel> channel) {
  short revents = 0;
  if (!waitFor(w->fd, POLLOUT, w->wakeRead, -1, revents)) return;
  int error = w->sockets->connectResult(w->fd);
  if (error == 0 && (revents & (POLLERR | POLLHUP)) && !(revents & POLLOUT)) error = ECONNRESET;
  const bt::IOReturn status = statusFromErrno(error);
  executor.post([channel, delegate = w->delegate, status] {
    const std::shared_ptr<Channel> self = channel.lock();
    if (const auto d = delegate.lock(); self && d) d->rfcommChannelOpenComplete(self, status);
  });
  if (error != 0) return;

  std::vector<std::uint8_t> block(kReadBlockBytes);
  for (;;) {
    if (!waitFor(w->fd, POLLIN, w->wakeRead, -1, revents)) return;
    const ssize_t n = ::read(w->fd, block.data(), block.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // The end of the stream, or a reset: the phone has closed the channel.
      executor.post([channel, delegate = w->delegate] {
        if (const std::shared_ptr<Channel> self = channel.lock()) self->closeChannel();
      });
      return;
    }
    executor.post([channel, delegate = w->delegate,
                   bytes = std::vector<std::uint8_t>(block.begin(), block.begin() + n)] {
      const std::shared_ptr<Channel> self = channel.lock();
      if (const auto d = delegate.lock(); self && d)
        d->rfcommChannelData(self, bytes.data(), static_cast<std::int64_t>(bytes.size()));
    });
  }
}

}  // namespace

std::shared_ptr<RfcommSocketChannel> RfcommSocketChannel::start(
    Executor& executor, std::shared_ptr<RadioSockets> sockets, int fd,
    std::weak_ptr<bt::RfcommChannelDelegate> delegate) {
  auto w = std::make_shared<Watch>();
  w->fd = fd;
  w->sockets = std::move(sockets);
  w->delegate = std::move(delegate);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    w->wakeRead = pipeFds[0];
    w->wakeWrite = pipeFds[1];
  }
  std::shared_ptr<RfcommSocketChannel> channel(new RfcommSocketChannel(executor, w));
  channel->watcher_ = std::thread(watch, std::ref(executor), w, std::weak_ptr(channel));
  return channel;
}

RfcommSocketChannel::RfcommSocketChannel(Executor& executor, std::shared_ptr<Watch> watch)
    : executor_(executor), watch_(std::move(watch)) {}

RfcommSocketChannel::~RfcommSocketChannel() {
  watch_->stop();
  if (watcher_.joinable()) watcher_.join();
}

void RfcommSocketChannel::closeChannel() {
  if (closing_) return;
  watch_->stop();
  // The phone learns of the close now; the socket itself goes with the last owner.
  ::shutdown(watch_->fd, SHUT_RDWR);
  executor_.post([weak = weak_from_this()] {
    if (const std::shared_ptr<RfcommSocketChannel> self = weak.lock()) self->reportClosed();
  });
  closing_ = true;
}

void RfcommSocketChannel::reportClosed() {
  if (const auto d = watch_->delegate.lock()) d->rfcommChannelClosed(shared_from_this());
}

bt::IOReturn RfcommSocketChannel::writeSync(const std::uint8_t* data, std::uint16_t length) {
  if (closing_) return kIOReturnNotOpen;
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = ::send(watch_->fd, data + written, length - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      short revents = 0;
      if (!waitFor(watch_->fd, POLLOUT, -1, static_cast<int>(kWriteStallLimit.count()), revents))
        return kIOReturnNotResponding;
      continue;
    }
    return statusFromErrno(n < 0 ? errno : ECONNRESET);
  }
  return bt::kSuccess;
}

}  // namespace trelmo::bluez
