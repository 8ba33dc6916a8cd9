// The Win32Bluetooth seam over bthprops (radio, devices, pairing removal) and Winsock
// (SDP through WSALookupService, RFCOMM sockets). Windows builds only. Addresses are
// formatted by our own code: WSAAddressToString is not everywhere (wine fails it).
#include <winsock2.h>
#include <ws2bth.h>
#include <windows.h>
#include <bluetoothapis.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "bluetooth/windows/win32_bluetooth.h"

namespace trelmo::win {
namespace {

// One receive's bytes.
constexpr int kReceiveChunkBytes = 64 * 1024;

// The first call only measures, counting the terminator: "abc" gives 4, so the string gets 3
// characters and the second call writes its zero onto the string's own terminator.
std::string utf8FromWide(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // 0 is a failed conversion and 1 an empty text; both give an empty string.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

DeviceInfo infoOf(const BLUETOOTH_DEVICE_INFO& device) {
  DeviceInfo info;
  // Only the 48 address bits are kept, so the value can serve as a key and compares equal to what
  // parseAddress returns.
  info.address = device.Address.ullLong & 0xFFFFFFFFFFFFull;
  // An empty name stays unset, so that learning from this answer does not wipe out a name known
  // from before.
  if (device.szName[0] != L'\0') info.name = utf8FromWide(device.szName);
  info.classOfDevice = device.ulClassofDevice & 0xFFFFFF;
  info.paired = device.fAuthenticated != FALSE;
  info.connected = device.fConnected != FALSE;
  return info;
}

std::vector<DeviceInfo> findDevices(BLUETOOTH_DEVICE_SEARCH_PARAMS params) {
  std::vector<DeviceInfo> out;
  BLUETOOTH_DEVICE_INFO device{};
  device.dwSize = sizeof device;
  const HBLUETOOTH_DEVICE_FIND find = ::BluetoothFindFirstDevice(&params, &device);
  // A null handle means no match or a failed search; the caller gets the same empty list for both.
  if (!find) return out;
  do {
    out.push_back(infoOf(device));
    // The struct is cleared before each step so nothing of the previous device remains, and its
    // size must be set again because the API checks it.
    device = {};
    device.dwSize = sizeof device;
  } while (::BluetoothFindNextDevice(find, &device));
  ::BluetoothFindDeviceClose(find);
  return out;
}

// Winsock, started once for the process.
bool winsockReady() {
  // The static's initialiser runs once even when an SDP query and a connect arrive on two threads
  // together; the later one waits. A failed start is remembered and not tried again.
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Owns one connected socket. Sending blocks the caller's thread while a detached thread receives,
// and close() may come from either side or from the destructor.
class Win32RfcommConnection final : public RfcommConnection {
 public:
  Win32RfcommConnection(SOCKET socket, std::uint16_t mtu) : socket_(socket), mtu_(mtu) {}
  // The socket goes with close(); a receiving thread may still be in recv until then.
  ~Win32RfcommConnection() override { close(); }

  std::uint16_t mtu() const override { return mtu_; }

  int sendAll(const std::uint8_t* data, std::size_t length) override {
    // send may take only part of the data, so the loop moves on by what was accepted. Each call is
    // capped at 1 MiB, which keeps the length within an int. A length of 0 returns success without
    // a call.
    while (length > 0) {
      const int n = ::send(socket_, reinterpret_cast<const char*>(data),
                           static_cast<int>(std::min<std::size_t>(length, 1 << 20)), 0);
      if (n == SOCKET_ERROR) return ::WSAGetLastError();
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  void startReceiving(std::function<void(std::string_view)> onData,
                      std::function<void()> onEnd) override {
    // The thread owns what it needs; the socket handle stays valid until close(), after
    // which recv fails and the thread ends.
    std::thread([socket = socket_, onData = std::move(onData), onEnd = std::move(onEnd)] {
      // One buffer per receiving thread, kept off its stack. The next recv overwrites it, so
      // onData must copy what it wants to keep.
      static thread_local char chunk[kReceiveChunkBytes];
      for (;;) {
        const int n = ::recv(socket, chunk, sizeof chunk, 0);
        // 0 is an orderly close by the peer and a negative value an error or our own close(); all
        // lead to the one onEnd call.
        if (n <= 0) break;
        onData(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
      onEnd();
    }).detach();
  }

  void close() override {
    // Only the first caller gets past this. A second closesocket could hit a handle the system has
    // since given to another socket.
    if (closed_.exchange(true)) return;
    ::shutdown(socket_, SD_BOTH);
    ::closesocket(socket_);
  }

 private:
  const SOCKET socket_;
  const std::uint16_t mtu_;
  std::atomic<bool> closed_{false};
};

// Keeps no state of its own, so the blocking calls can run on several threads at once.
class RealWin32Bluetooth final : public Win32Bluetooth {
 public:
  std::optional<Radio> findRadio() override {
    BLUETOOTH_FIND_RADIO_PARAMS params{};
    params.dwSize = sizeof params;
    HANDLE radio = nullptr;
    const HBLUETOOTH_RADIO_FIND find = ::BluetoothFindFirstRadio(&params, &radio);
    // The search handle and the radio handle are separate, and both have to be closed once a radio
    // was found.
    if (!find) return std::nullopt;  // no radio, or the search failed: no controller
    ::BluetoothFindRadioClose(find);
    Radio out;
    out.connectable = ::BluetoothIsConnectable(radio) != FALSE;
    ::CloseHandle(radio);
    return out;
  }

  std::vector<DeviceInfo> inquire(std::uint8_t timeoutMultiplier) override {
    BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
    params.dwSize = sizeof params;
    // Asks for paired, unknown and connected devices but not for those merely remembered, which
    // would be listed without being near.
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = FALSE;
    params.fReturnUnknown = TRUE;
    params.fReturnConnected = TRUE;
    params.fIssueInquiry = TRUE;
    params.cTimeoutMultiplier = timeoutMultiplier;
    return findDevices(params);
  }

  std::vector<DeviceInfo> pairedDevices() override {
    // fIssueInquiry stays FALSE from the zeroed struct, so this reads what the system has stored
    // and does not wait for a radio inquiry.
    BLUETOOTH_DEVICE_SEARCH_PARAMS params{};
    params.dwSize = sizeof params;
    params.fReturnAuthenticated = TRUE;
    params.fReturnRemembered = TRUE;
    return findDevices(params);
  }

  std::optional<DeviceInfo> deviceInfo(Address address) override {
    BLUETOOTH_DEVICE_INFO device{};
    device.dwSize = sizeof device;
    // The address is the lookup key; the call fills in the rest of the struct. The null handle
    // means no particular local radio is chosen.
    device.Address.ullLong = address;
    if (::BluetoothGetDeviceInfo(nullptr, &device) != ERROR_SUCCESS) return std::nullopt;
    return infoOf(device);
  }

  // Runs one Winsock lookup: begin with the device as context, take one raw record per step, then
  // end. An error partway discards the records already read, so the caller sees either the full
  // list or nothing with `error` set.
  std::optional<std::vector<std::string>> sdpRecords(Address address, int& error) override {
    if (!winsockReady()) {
      error = WSANOTINITIALISED;
      return std::nullopt;
    }
    // The device as the lookup's context: "(xx:xx:xx:xx:xx:xx)".
    std::wstring wideContext = L"(";
    // "a4-c1-38-0f-22-10" becomes "(a4:c1:38:0f:22:10)".
    for (const char c : addressText(address)) wideContext.push_back(c == '-' ? L':' : wchar_t(c));
    wideContext.push_back(L')');
    // A broad match: RFCOMM runs over L2CAP, so serial services are found along with the others.
    GUID l2cap = L2CAP_PROTOCOL_UUID;
    WSAQUERYSETW query{};
    query.dwSize = sizeof query;
    query.dwNameSpace = NS_BTH;
    query.lpServiceClassId = &l2cap;
    query.lpszContext = wideContext.data();
    HANDLE lookup = nullptr;
    // LUP_FLUSHCACHE: ask the device, not what an earlier query left.
    if (::WSALookupServiceBeginW(&query, LUP_FLUSHCACHE | LUP_RETURN_BLOB, &lookup) != 0) {
      error = ::WSAGetLastError();
      return std::nullopt;
    }
    std::vector<std::string> records;
    std::vector<char> buffer(8192);
    for (;;) {
      auto* result = reinterpret_cast<WSAQUERYSETW*>(buffer.data());
      DWORD size = static_cast<DWORD>(buffer.size());
      if (::WSALookupServiceNextW(lookup, LUP_RETURN_BLOB, &size, result) != 0) {
        const int e = ::WSAGetLastError();
        // The record did not fit. With a needed size of 12000 against 8192 the buffer grows and
        // the same record is asked for again. Requiring a larger size keeps this from looping
        // forever; otherwise the code is treated as an ordinary error below.
        if (e == WSAEFAULT && size > buffer.size()) {
          buffer.resize(size);
          continue;
        }
        // Either code marks the normal end of the list; anything else is a failure.
        if (e != WSA_E_NO_MORE && e != WSAENOMORE) {
          ::WSALookupServiceEnd(lookup);
          error = e;
          return std::nullopt;
        }
        break;
      }
      if (result->lpBlob && result->lpBlob->pBlobData) {
        // The blob is copied because the next step reuses the buffer it lies in.
        records.emplace_back(reinterpret_cast<const char*>(result->lpBlob->pBlobData),
                             result->lpBlob->cbSize);
      }
    }
    ::WSALookupServiceEnd(lookup);
    return records;
  }

  // Failures return with a null connection and the error set. On success the socket passes to the
  // connection object, which closes it from then on.
  RfcommOpen connectRfcomm(Address address, std::uint8_t channel) override {
    RfcommOpen out;
    if (!winsockReady()) {
      out.error = WSANOTINITIALISED;
      return out;
    }
    const SOCKET s = ::socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (s == INVALID_SOCKET) {
      out.error = ::WSAGetLastError();
      return out;
    }
    SOCKADDR_BTH peer{};
    peer.addressFamily = AF_BTH;
    peer.btAddr = address;
    peer.port = channel;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == SOCKET_ERROR) {
      // The error is read before closesocket, which may replace it.
      out.error = ::WSAGetLastError();
      ::closesocket(s);
      return out;
    }
    // The frame size the channel settled on; the RFCOMM default when it cannot be read.
    ULONG mtu = 0;
    int length = sizeof mtu;
    if (::getsockopt(s, SOL_RFCOMM, SO_BTH_MTU, reinterpret_cast<char*>(&mtu), &length) != 0 ||
        mtu == 0) {
      mtu = 127;
    }
    // The value is capped before narrowing to 16 bits: 70000 becomes 65535, where a plain cast
    // would give 4464.
    out.connection = std::make_unique<Win32RfcommConnection>(
        s, static_cast<std::uint16_t>(std::min<ULONG>(mtu, 0xFFFF)));
    return out;
  }

  // The result is dropped, so the caller does not learn whether a pairing was there.
  void removeDevice(Address address) override {
    BLUETOOTH_ADDRESS device{};
    device.ullLong = address;
    ::BluetoothRemoveDevice(&device);
  }

  std::optional<std::string> computerName() override {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    // Counted in characters with the terminator, as the call expects.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return std::nullopt;
    return utf8FromWide(name);
  }
};

}  // namespace

std::shared_ptr<Win32Bluetooth> makeWin32Bluetooth() {
  return std::make_shared<RealWin32Bluetooth>();
}

}  // namespace trelmo::win
