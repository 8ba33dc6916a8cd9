// The kernel's Bluetooth sockets (AF_BLUETOOTH) and libbluetooth's SDP client.
#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bluetooth/bluez/radio_sockets.h"

namespace trelmo::bluez {
namespace {

// The SDP server's PSM: the page connects there, and the link stays up while it is open.
constexpr std::uint16_t kSdpPsm = 0x0001;
// The longest a page may hold the main thread. The controller gives up after its page
// timeout (5.12 s by default) and the kernel reports EHOSTDOWN; this bounds the rest.
constexpr time_t kPageLimitSeconds = 12;

bool parseAddress(const std::string& text, bdaddr_t& out) {
  return str2ba(text.c_str(), &out) == 0;
}

class KernelSockets final : public RadioSockets {
 public:
  Opened page(const std::string& address) override {
    sockaddr_l2 remote{};
    if (!parseAddress(address, remote.l2_bdaddr)) return {.fd = -1, .error = EINVAL};
    const int fd = ::socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP);
    if (fd < 0) return {.fd = -1, .error = errno};
    // A Bluetooth socket's connect waits as long as its send time-out.
    const timeval limit{kPageLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    remote.l2_family = AF_BLUETOOTH;
    remote.l2_psm = htobs(kSdpPsm);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      const int error = errno;
      ::close(fd);
      return {.fd = -1, .error = error};
    }
    return {.fd = fd, .error = 0};
  }

  SdpAnswer querySdp(const std::string& address) override {
    SdpAnswer answer;
    bdaddr_t remote;
    if (!parseAddress(address, remote)) {
      answer.error = EINVAL;
      return answer;
    }
    bdaddr_t any{};  // BDADDR_ANY, which the header defines as a temporary's address
    sdp_session_t* session = sdp_connect(&any, &remote, SDP_RETRY_IF_BUSY);
    if (!session) {
      answer.error = errno ? errno : EIO;
      return answer;
    }
    uuid_t l2cap;
    sdp_uuid16_create(&l2cap, L2CAP_UUID);
    sdp_list_t* search = sdp_list_append(nullptr, &l2cap);
    std::uint32_t range = 0x0000ffff;  // every attribute
    sdp_list_t* attributes = sdp_list_append(nullptr, &range);
    sdp_list_t* records = nullptr;
    if (sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records) !=
        0) {
      answer.error = errno ? errno : EIO;
    }
    for (sdp_list_t* r = records; r; r = r->next) {
      auto* record = static_cast<sdp_record_t*>(r->data);
      sdp_buf_t pdu{};
      if (sdp_gen_record_pdu(record, &pdu) == 0) {
        answer.records.emplace_back(pdu.data, pdu.data + pdu.data_size);
        std::free(pdu.data);
      }
      sdp_record_free(record);
    }
    sdp_list_free(records, nullptr);
    sdp_list_free(search, nullptr);
    sdp_list_free(attributes, nullptr);
    sdp_close(session);
    return answer;
  }

  Opened connectRfcomm(const std::string& address, std::uint8_t channel) override {
    sockaddr_rc remote{};
    if (!parseAddress(address, remote.rc_bdaddr)) return {.fd = -1, .error = EINVAL};
    const int fd =
        ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) return {.fd = -1, .error = errno};
    remote.rc_family = AF_BLUETOOTH;
    remote.rc_channel = channel;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
      const int error = errno;
      ::close(fd);
      return {.fd = -1, .error = error};
    }
    return {.fd = fd, .error = 0};
  }

  int connectResult(int fd) override {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
};

}  // namespace

std::shared_ptr<RadioSockets> makeKernelSockets() {
  return std::make_shared<KernelSockets>();
}

}  // namespace trelmo::bluez
