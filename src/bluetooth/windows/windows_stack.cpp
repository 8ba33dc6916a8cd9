/*
 * Builds the bridge's Bluetooth objects on blocking Win32 calls. Inquiries, SDP queries and
 * connects go to the runner, and their results are posted to the executor, where object state
 * changes and delegates are called; shorter calls, and channel writes, run directly on the
 * caller's thread. Posted work holds weak pointers, so a result for an object nobody holds any
 * more is dropped, and a socket that arrives too late is closed. Operations on a device or inquiry
 * look for a radio before they start.
 */
#include "bluetooth/windows/windows_stack.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "bluetooth/sdp/sdp_record.h"

namespace trelmo::win {
namespace {

class WinDevice;

// What the stack's objects share: the executor, the seam, the runner and the one device
// object per address while anyone holds it (devices are compared by identity). Each object
// holds the core, so it outlives the stack for as long as they are held.
struct Core {
  // Held by reference, and also used by calls still on the runner, so it must outlive the stack,
  // its objects and any blocking call under way.
  Executor& executor;
  std::shared_ptr<Win32Bluetooth> api;
  BlockingRunner run;
  // Weak, because each device holds the core and strong pointers would form a cycle. A slot whose
  // device is gone stays in the map until deviceFor fills it again.
  std::map<Address, std::weak_ptr<WinDevice>> devices;

  // Whether a radio is there. Asked before any other Win32 Bluetooth call: without a radio
  // (and under wine) the other calls fail, or abort the process.
  bool hasRadio() const { return api->findRadio().has_value(); }
};

std::shared_ptr<WinDevice> deviceFor(const std::shared_ptr<Core>& core, const DeviceInfo& info);

// Used only where something has failed: a missing code turns into the general failure, so 0 is not
// passed on as the status.
bt::IOReturn statusOf(int error) {
  return error != 0 ? static_cast<bt::IOReturn>(error) : kStatusFailed;
}

// A parsed SDP record that does not change after construction, so it stays readable after a later
// query has replaced the device's list.
class WinServiceRecord final : public bt::ServiceRecord {
 public:
  explicit WinServiceRecord(sdp::Record record) : record_(std::move(record)) {}
  bt::IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const override {
    // `channelID` is left untouched when the record names no RFCOMM channel.
    if (!record_.rfcommChannel) return kStatusNoChannel;
    channelID = *record_.rfcommChannel;
    return bt::kSuccess;
  }
  std::optional<std::string> getServiceName() const override { return record_.serviceName; }
  // One shared class is enough; an empty list matches nothing.
  bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const override {
    return std::any_of(uuid16s.begin(), uuid16s.end(), [this](std::uint16_t id) {
      return std::find(record_.serviceClasses.begin(), record_.serviceClasses.end(), id) !=
             record_.serviceClasses.end();
    });
  }

 private:
  const sdp::Record record_;
};

// One RFCOMM channel as a state machine, Opening to Open to Closing to Closed. A failed connect
// goes from Opening straight to Closed, and an end from the phone from Open straight to Closed. It
// must be owned by a shared_ptr, since it passes itself to the delegate.
class WinChannel final : public bt::RfcommChannel,
                         public std::enable_shared_from_this<WinChannel> {
 public:
  WinChannel(std::shared_ptr<Core> core, std::weak_ptr<bt::RfcommChannelDelegate> delegate)
      : core_(std::move(core)), delegate_(std::move(delegate)) {}

  // The connect's result, on the main thread.
  void opened(RfcommOpen result) {
    if (state_ == State::Closing) {
      // Closed while it was opening: the socket goes at once, and the close is confirmed.
      if (result.connection) result.connection->close();
      finishClosed();
      return;
    }
    if (!result.connection) {
      // Closed is set before the callback, so a closeChannel() from inside it does nothing and no
      // close follows a failed open.
      state_ = State::Closed;
      if (auto d = delegate_.lock()) d->rfcommChannelOpenComplete(shared_from_this(), statusOf(result.error));
      return;
    }
    // Connection, frame size and state are all in place before the delegate hears of the open, so
    // it can already call getMTU() and writeSync() from the callback.
    connection_ = std::move(result.connection);
    mtu_ = connection_->mtu();
    state_ = State::Open;
    if (auto d = delegate_.lock()) d->rfcommChannelOpenComplete(shared_from_this(), bt::kSuccess);
    // No receive has begun at this point, so closeChannel() has posted finishClosed() itself;
    // starting one now would use a closed socket.
    if (state_ != State::Open) return;  // closed from the callback: closeChannel confirms it
    receive();
  }

  void closeChannel() override {
    switch (state_) {
      case State::Opening:
        // There is no connection to close yet. opened() sees Closing when the connect returns, and
        // reports the close instead of an open.
        state_ = State::Closing;  // the connect's result closes the socket
        return;
      case State::Open:
        // Set before the socket closes, so data blocks already queued on the executor are
        // discarded.
        state_ = State::Closing;
        if (receiving_) {
          connection_->close();  // the receive ends; its end confirms the close
        } else {
          connection_->close();
          // Without a receive nothing else would report the end. It is posted so that the delegate
          // is not called from inside closeChannel().
          post([](WinChannel& c) { c.finishClosed(); });
        }
        return;
      case State::Closing:
      case State::Closed:
        return;
    }
  }

  std::uint16_t getMTU() const override { return mtu_; }

  // Blocks the calling thread until all the bytes are handed over. Once a close has begun it
  // refuses without touching the socket.
  bt::IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) override {
    if (state_ != State::Open) return kStatusChannelNotOpen;
    const int error = connection_->sendAll(data, length);
    return error == 0 ? bt::kSuccess : statusOf(error);
  }

 private:
  enum class State { Opening, Open, Closing, Closed };

  // Runs `work` on the main executor while the channel lives.
  template <typename Work>
  void post(Work work) {
    core_->executor.post([weak = weak_from_this(), work = std::move(work)] {
      if (const auto self = weak.lock()) work(*self);
    });
  }

  // Both callbacks run on the connection's own thread. They capture the executor and a weak
  // pointer, and lock it only on the executor, so channel state is read there and the last
  // reference is not dropped on the receiving thread.
  void receive() {
    receiving_ = true;
    Executor& executor = core_->executor;
    const std::weak_ptr<WinChannel> weak = weak_from_this();
    connection_->startReceiving(
        [&executor, weak](std::string_view bytes) {
          // The view points into the receive buffer, which the next block overwrites, so the bytes
          // are copied before the task is queued.
          executor.post([weak, bytes = std::string(bytes)] {
            const auto self = weak.lock();
            if (!self || self->state_ != State::Open) return;
            if (auto d = self->delegate_.lock()) {
              d->rfcommChannelData(self, bytes.data(), static_cast<std::int64_t>(bytes.size()));
            }
          });
        },
        [&executor, weak] {
          executor.post([weak] {
            // Reached for our own close and for the phone's; in the second case the state is still
            // Open.
            if (const auto self = weak.lock()) self->finishClosed();
          });
        });
  }

  void finishClosed() {
    // The end of a receive and a posted close both lead here; this check lets the delegate hear of
    // the close once.
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    if (auto d = delegate_.lock()) d->rfcommChannelClosed(shared_from_this());
  }

  const std::shared_ptr<Core> core_;
  const std::weak_ptr<bt::RfcommChannelDelegate> delegate_;
  State state_ = State::Opening;
  std::unique_ptr<RfcommConnection> connection_;
  // 0 until the channel has opened.
  std::uint16_t mtu_ = 0;
  // Tells closeChannel() who confirms the close: the end of the receive when true, a posted task
  // when false.
  bool receiving_ = false;
};

// One remote device, known by its address. Its details are a cache that the getters refresh from
// the system. deviceFor() makes these objects; making one elsewhere would break comparison by
// identity.
class WinDevice final : public bt::Device, public std::enable_shared_from_this<WinDevice> {
 public:
  WinDevice(std::shared_ptr<Core> core, Address address) : core_(std::move(core)) {
    info_.address = address;
  }

  void learn(const DeviceInfo& info) {
    // A missing name keeps the one known before; the other fields are simply overwritten with the
    // newest answer.
    if (info.name) info_.name = info.name;
    info_.classOfDevice = info.classOfDevice;
    info_.paired = info.paired;
    info_.connected = info.connected;
  }

  std::optional<std::string> addressString() const override { return addressText(info_.address); }
  // Each of these getters may ask the system twice, for the radio and then for the device, so two
  // reads in a row can differ.
  std::optional<std::string> name() const override { return fresh().name; }
  std::uint32_t classOfDevice() const override { return fresh().classOfDevice; }
  bool isPaired() const override { return fresh().paired; }
  bool isConnected() const override { return fresh().connected; }

  // Windows pages the device as part of the RFCOMM connect; there is no page of its own.
  // Without a radio the page fails here, before any Win32 Bluetooth call.
  bt::IOReturn openConnection() override {
    return core_->hasRadio() ? bt::kSuccess : kStatusNoRadio;
  }
  void closeConnection() override {}

  // Success here only means the query has started; its outcome comes through sdpQueryComplete().
  // If the device object is released first, the target is not called.
  bt::IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override {
    if (!core_->hasRadio()) return kStatusNoRadio;
    Executor& executor = core_->executor;
    core_->run([api = core_->api, address = info_.address, weak = weak_from_this(), &executor,
               target = std::move(target)] {
      int error = 0;
      std::optional<std::vector<std::string>> blobs = api->sdpRecords(address, error);
      executor.post([weak, target, error, blobs = std::move(blobs)] {
        const auto self = weak.lock();
        if (!self) return;
        // Records are stored before the target is told, so it can read services() in the callback.
        // A failed query leaves the earlier records in place.
        if (blobs) self->keepRecords(*blobs);
        if (auto t = target.lock()) t->sdpQueryComplete(self, blobs ? bt::kSuccess : statusOf(error));
      });
    });
    return bt::kSuccess;
  }

  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services() const override {
    // Unset until a query has succeeded; an empty list means one succeeded but gave no readable
    // record.
    return services_;
  }

  bt::IOReturn openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                      std::uint8_t channelID,
                                      std::weak_ptr<bt::RfcommChannelDelegate> delegate) override {
    // Without a radio `channel` is not assigned and the delegate gets no callback; the status is
    // the whole answer.
    if (!core_->hasRadio()) return kStatusNoRadio;
    auto opening = std::make_shared<WinChannel>(core_, std::move(delegate));
    // The caller receives the channel while it is still opening and must keep it: the task below
    // holds it weakly, and a channel let go has its new socket closed.
    channel = opening;
    Executor& executor = core_->executor;
    core_->run([api = core_->api, address = info_.address, channelID, &executor,
               weak = std::weak_ptr<WinChannel>(opening)] {
      RfcommOpen result = api->connectRfcomm(address, channelID);
      // The result owns a unique_ptr and so cannot be copied; the shared_ptr around it keeps the
      // posted task copyable.
      executor.post([weak, result = std::make_shared<RfcommOpen>(std::move(result))]() mutable {
        if (const auto c = weak.lock()) {
          c->opened(std::move(*result));
        } else if (result->connection) {
          result->connection->close();  // nobody holds the channel any more
        }
      });
    });
    return bt::kSuccess;
  }

  bool respondsToRemove() const override { return true; }
  void remove() override { core_->api->removeDevice(info_.address); }

 private:
  // What the system knows now, learnt into the kept information.
  const DeviceInfo& fresh() const {
    // Without a radio, or when the system does not know the device, the last known details are
    // returned.
    if (!core_->hasRadio()) return info_;
    if (const auto info = core_->api->deviceInfo(info_.address)) {
      // The cast lets the const getters update the cache. The objects are created non-const, so
      // the write is well defined.
      const_cast<WinDevice*>(this)->learn(*info);
    }
    return info_;
  }

  void keepRecords(const std::vector<std::string>& blobs) {
    std::vector<std::shared_ptr<bt::ServiceRecord>> records;
    for (const std::string& blob : blobs) {
      // A record we cannot read offers the bridge nothing; the others still count.
      if (auto record = sdp::parseRecord(blob)) {
        records.push_back(std::make_shared<WinServiceRecord>(std::move(*record)));
      }
    }
    // The whole list is replaced, so records the device no longer offers disappear.
    services_ = std::move(records);
  }

  const std::shared_ptr<Core> core_;
  DeviceInfo info_;
  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services_;
};

// Returns the living object for the address or makes a new one. The map has no lock, so calls must
// stay on one thread; results from the runner get here through the executor.
std::shared_ptr<WinDevice> deviceFor(const std::shared_ptr<Core>& core, Address address) {
  std::weak_ptr<WinDevice>& slot = core->devices[address];
  std::shared_ptr<WinDevice> device = slot.lock();
  if (!device) {
    device = std::make_shared<WinDevice>(core, address);
    slot = device;
  }
  return device;
}

// The same lookup, but the object also takes over what the system just reported, so one already
// held by the bridge is updated in place.
std::shared_ptr<WinDevice> deviceFor(const std::shared_ptr<Core>& core, const DeviceInfo& info) {
  auto device = deviceFor(core, info.address);
  device->learn(info);
  return device;
}

// One inquiry, usable once. Both stop() and the returning search want to complete it; `done_` lets
// the first of them do so and silences the other.
class WinInquiry final : public bt::DeviceInquiry, public std::enable_shared_from_this<WinInquiry> {
 public:
  WinInquiry(std::shared_ptr<Core> core, std::weak_ptr<bt::InquiryDelegate> delegate)
      : core_(std::move(core)), delegate_(std::move(delegate)) {}

  void setInquiryLength(std::uint8_t seconds) override { seconds_ = seconds; }
  // Windows resolves names during the inquiry itself; there are no later name updates.
  void setUpdateNewDeviceNames(bool) override {}

  bt::IOReturn start() override {
    // Refused for good after a successful start, even when that inquiry has ended. A start refused
    // for the radio leaves `started_` unset and can be repeated.
    if (started_) return kStatusFailed;
    const std::optional<Radio> radio = core_->api->findRadio();
    if (!radio) return kStatusNoRadio;
    if (!radio->connectable) return kStatusRadioOff;
    started_ = true;
    Executor& executor = core_->executor;
    // The length is fixed here; setInquiryLength() after this has no effect on the running
    // inquiry.
    core_->run([api = core_->api, multiplier = inquiryMultiplierFor(seconds_), &executor,
               weak = weak_from_this()] {
      std::vector<DeviceInfo> found = api->inquire(multiplier);
      executor.post([weak, found = std::move(found)] {
        const auto self = weak.lock();
        if (self) self->finished(found);
      });
    });
    return bt::kSuccess;
  }

  // The inquiry under way cannot be cut short: its answer is dropped when it comes.
  void stop() override {
    // Before a start, or after the inquiry has completed, nothing happens and no callback is sent.
    if (!started_ || done_) return;
    done_ = true;
    // Posted, so the delegate is called after stop() has returned. The last argument is true here
    // and false for an inquiry that ran to its end.
    core_->executor.post([weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self) return;
      if (auto d = self->delegate_.lock()) d->deviceInquiryComplete(self, bt::kSuccess, true);
    });
  }

 private:
  void finished(const std::vector<DeviceInfo>& found) {
    if (done_) return;
    // Set before the callbacks, so a stop() from one of them is ignored: the remaining devices are
    // still reported, and completion comes once.
    done_ = true;
    // Keeps the inquiry alive if the delegate lets go of it in a callback.
    const auto self = shared_from_this();
    for (const DeviceInfo& info : found) {
      const auto device = deviceFor(core_, info);
      // The delegate is locked anew for each device, because it may go away between two callbacks.
      if (auto d = delegate_.lock()) d->deviceInquiryDeviceFound(self, device);
    }
    if (auto d = delegate_.lock()) d->deviceInquiryComplete(self, bt::kSuccess, false);
  }

  const std::shared_ptr<Core> core_;
  const std::weak_ptr<bt::InquiryDelegate> delegate_;
  // By default 10 s: 10 / 1.28 is 7.8, rounded up to 8 units, so 10.24 s.
  std::uint8_t seconds_ = 10;
  bool started_ = false;
  bool done_ = false;
};

// The entry point, which hands the one core to every inquiry and device it creates.
class WindowsStack final : public bt::BluetoothStack {
 public:
  WindowsStack(Executor& executor, std::shared_ptr<Win32Bluetooth> api, BlockingRunner run)
      : core_(std::make_shared<Core>(Core{executor, std::move(api), std::move(run), {}})) {}

  // Three answers: nothing without a radio, false for a radio that takes no connections, true
  // otherwise.
  std::optional<bool> hostControllerPoweredOn() override {
    const std::optional<Radio> radio = core_->api->findRadio();
    if (!radio) return std::nullopt;
    return radio->connectable;
  }

  // A Win32 desktop program needs no permission for Bluetooth.
  int authorization() override { return bt::kAuthorizationAllowed; }
  std::shared_ptr<bt::PermissionPrompt> requestPermission() override {
    return std::make_shared<bt::PermissionPrompt>();
  }

  std::shared_ptr<bt::DeviceInquiry> makeInquiry(std::weak_ptr<bt::InquiryDelegate> delegate) override {
    return std::make_shared<WinInquiry>(core_, std::move(delegate));
  }

  // Only the text is checked, so a device the system has never seen still gets an object, even
  // without a radio. A malformed address gives null.
  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    const std::optional<Address> parsed = parseAddress(address);
    if (!parsed) return nullptr;
    return deviceFor(core_, *parsed);
  }

  std::optional<std::vector<std::shared_ptr<bt::Device>>> pairedDevices() override {
    // Nothing means there is no radio to ask; an empty list means there is one but no paired
    // device was returned.
    if (!core_->hasRadio()) return std::nullopt;
    std::vector<std::shared_ptr<bt::Device>> out;
    for (const DeviceInfo& info : core_->api->pairedDevices()) out.push_back(deviceFor(core_, info));
    return out;
  }

  std::optional<std::string> localizedComputerName() override { return core_->api->computerName(); }
  std::string_view backendName() const override { return "windows"; }

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace

BlockingRunner threadPerCall() {
  // The thread is detached and nobody waits for it, so `work` must own or outlive everything it
  // uses.
  return [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

// Rounds up so the inquiry lasts at least the seconds asked for, up to the limit of 48 units: 5 s
// gives 4 units, 0 gives 1, and 62 s would need 49 and gets 48. Clamping comes before the cast.
std::uint8_t inquiryMultiplierFor(std::uint8_t seconds) {
  const double units = std::ceil(static_cast<double>(seconds) / 1.28);
  return static_cast<std::uint8_t>(std::clamp(units, 1.0, 48.0));
}

// `run` decides where the blocking calls happen. One that runs them in place would block the
// caller, though results would still arrive through the executor.
std::unique_ptr<bt::BluetoothStack> makeWindowsStack(Executor& executor,
                                                     std::shared_ptr<Win32Bluetooth> api,
                                                     BlockingRunner run) {
  return std::make_unique<WindowsStack>(executor, std::move(api), std::move(run));
}

}  // namespace trelmo::win
