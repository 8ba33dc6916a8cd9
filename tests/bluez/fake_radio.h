// RadioSockets played by the test: pages and RFCOMM connects succeed on socketpairs (the
// test holds the phone's end) or fail with a chosen errno; the SDP answer is canned.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bluetooth/bluez/radio_sockets.h"

namespace trelmo::testing {

class FakeRadio final : public bluez::RadioSockets {
 public:
  ~FakeRadio() override {
    for (const int fd : phoneEnds_) ::close(fd);
  }

  // What the test sets (before the bridge asks).
  int pageError = 0;                               // errno of every page, 0: it works
  std::vector<std::vector<std::uint8_t>> records;  // the SDP answer
  int sdpError = 0;
  int rfcommStartError = 0;  // connect() refused at once
  int rfcommOpenError = 0;   // SO_ERROR once the connect has finished

  // "page A4:C1:38:0F:22:10", "sdp …", "rfcomm … 3", in order.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The phone's end of the latest RFCOMM channel, or -1.
  int phoneEnd() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rfcommPhoneEnd_;
  }

  Opened page(const std::string& address) override {
    record("page " + address);
    if (pageError) return {.fd = -1, .error = pageError};
    return pair(SOCK_SEQPACKET, nullptr);
  }

  SdpAnswer querySdp(const std::string& address) override {
    record("sdp " + address);
    std::lock_guard<std::mutex> lock(mutex_);
    return {.records = records, .error = sdpError};
  }

  Opened connectRfcomm(const std::string& address, std::uint8_t channel) override {
    record("rfcomm " + address + " " + std::to_string(channel));
    if (rfcommStartError) return {.fd = -1, .error = rfcommStartError};
    int phone = -1;
    const Opened ours = pair(SOCK_STREAM | SOCK_NONBLOCK, &phone);
    // A radio's buffer is small: a long send meets a full socket and must wait.
    const int small = 4096;
    ::setsockopt(ours.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::lock_guard<std::mutex> lock(mutex_);
    rfcommPhoneEnd_ = phone;
    return ours;
  }

  int connectResult(int) override { return rfcommOpenError; }

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  Opened pair(int type, int* phone) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return {.fd = -1, .error = errno};
    // Ours is non-blocking as the kernel's is; the phone's end blocks, as a test reads it.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) & ~O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    phoneEnds_.push_back(fds[1]);
    if (phone) *phone = fds[1];
    return {.fd = fds[0], .error = 0};
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> phoneEnds_;
  int rfcommPhoneEnd_ = -1;
};

}  // namespace trelmo::testing
