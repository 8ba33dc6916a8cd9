// The calls of the BlueZ stack that need a radio: the page, the SDP query and the RFCOMM
// socket. A narrow seam of our own, so tests play them with socketpairs and canned SDP
// records; the kernel's implementation is makeKernelSockets().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelmo::bluez {

class RadioSockets {
 public:
  virtual ~RadioSockets() = default;

  // A socket, or the errno that says why there is none.
  struct Opened {
    int fd = -1;
    int error = 0;
  };

  // Pages the device (BlueZ's address form) with an L2CAP connection to its SDP PSM and
  // answers that socket: it is the baseband link while it stays open. Blocks until the
  // page ends (bounded); called on the main thread, as the interface's page is synchronous.
  virtual Opened page(const std::string& address) = 0;

  // The device's SDP records that name the L2CAP protocol, all their attributes, each as
  // one attribute list in SDP's wire form (as libbluetooth's sdp_gen_record_pdu writes
  // it); or an errno. Blocks: called on a worker thread.
  struct SdpAnswer {
    std::vector<std::vector<std::uint8_t>> records;
    int error = 0;
  };
  virtual SdpAnswer querySdp(const std::string& address) = 0;

  // Starts a non-blocking RFCOMM connect to `channel` of the device: the socket, writable
  // once the connect has finished, or the errno why it could not start.
  virtual Opened connectRfcomm(const std::string& address, std::uint8_t channel) = 0;

  // How a finished non-blocking connect of `fd` ended: 0 or an errno (SO_ERROR).
  virtual int connectResult(int fd) = 0;
};

// The kernel's Bluetooth sockets and libbluetooth's SDP client.
std::shared_ptr<RadioSockets> makeKernelSockets();

}  // namespace trelmo::bluez
