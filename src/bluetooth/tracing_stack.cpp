/*
 * Wraps another BluetoothStack so that calls made through it are passed to the inner stack and
 * then written to the tracer with their results. Devices, inquiries, channels and service records
 * going out are replaced by wrappers that trace in the same way, and delegates coming in are
 * replaced by forwarders that trace callbacks before passing them on. Shared joins the two
 * directions: its tables map an inner object to its wrapper and label, and a real delegate to its
 * forwarder. A call and a later callback about one inner object therefore carry the same name. The
 * tracer is held by reference and must outlive the stack and its wrappers.
 */
#include "bluetooth/tracing_stack.h"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

namespace trelmo::bt {

using trace::Record;

namespace {

// The Serial Port service class, which the `records` of a `services` record report.
constexpr std::uint16_t kSerialPortClassUuid16 = 0x1101;

class TracedDevice;
class TracedChannel;
class TracedInquiry;

Record callRecord(std::string_view op) {
  Record r("call");
  r.inAttempt().text("op", op);
  return r;
}

Record callbackRecord(std::string_view op) {
  Record r("callback");
  r.inAttempt().text("op", op);
  return r;
}

// Entries keyed by the inner object's address. An entry keeps its label for as long as
// the inner object lives, so a wrapper made anew for it (after the bridge let the old one
// go) carries the same name in the trace.
template <typename Inner, typename Wrapper>
struct WrapperTable {
  // Both pointers are weak, so the table keeps neither object alive. The wrapper owns the inner
  // object, so a live wrapper implies a live inner one, but not the reverse.
  struct Entry {
    std::weak_ptr<Inner> inner;
    std::weak_ptr<Wrapper> wrapper;
    // Zero means no number was given. Device entries stay at zero because a device is named by its
    // address instead.
    std::int64_t label = 0;
  };
  std::unordered_map<const Inner*, Entry> entries;
  // Size at which the next sweep runs. Keeping it above the number of survivors avoids a full scan
  // on each lookup.
  std::size_t pruneAt = 64;

  // Must run before a caller takes a reference into `entries`: a sweep afterwards could erase the
  // very entry being filled, since a new one has an empty `inner` and counts as expired.
  void prune() {
    if (entries.size() < pruneAt) return;
    for (auto it = entries.begin(); it != entries.end();)
      it = it->second.inner.expired() ? entries.erase(it) : std::next(it);
    // Leaves room to grow before the next sweep. If 64 entries shrink to 24, the next sweep waits
    // for 24 * 2 + 64 = 112.
    pruneAt = entries.size() * 2 + 64;
  }
};

// A delegate's stand-in: the inner stack holds it; it records each callback and passes it
// on, with the inner objects replaced by their wrappers, while the real delegate lives.
template <typename Delegate>
struct ForwarderTable {
  // The real delegate is held weakly and its forwarder strongly. The inner stack gets just a weak
  // pointer to the forwarder, so this table is what keeps the forwarder alive.
  std::vector<std::pair<std::weak_ptr<Delegate>, std::shared_ptr<Delegate>>> entries;
};

// Compares ownership rather than addresses, so neither pointer has to be locked. A new delegate
// placed at a dead one's address does not match it, because the control blocks differ while a weak
// pointer still holds the old one.
template <typename Delegate>
bool sameOwner(const std::weak_ptr<Delegate>& a, const std::weak_ptr<Delegate>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// State common to the stack, its device wrappers and the forwarders. It must be owned by a
// shared_ptr, since it hands out pointers to itself. The tables and counters have no lock, so
// calls and callbacks must not run at the same time on different threads.
struct TracingStack::Shared : std::enable_shared_from_this<TracingStack::Shared> {
  explicit Shared(trace::Tracer& t) : tracer(t) {}

  trace::Tracer& tracer;
  WrapperTable<Device, TracedDevice> devices;
  WrapperTable<RfcommChannel, TracedChannel> channels;
  WrapperTable<DeviceInquiry, TracedInquiry> inquiries;
  // Numbering starts at 1 because a label of 0 stands for a null object and is traced as null.
  std::int64_t nextChannel = 1;
  std::int64_t nextInquiry = 1;
  ForwarderTable<InquiryDelegate> inquiryDelegates;
  ForwarderTable<SdpQueryTarget> sdpTargets;
  ForwarderTable<RfcommChannelDelegate> channelDelegates;

  std::shared_ptr<Device> wrap(const std::shared_ptr<Device>& inner);
  std::shared_ptr<DeviceInquiry> wrap(const std::shared_ptr<DeviceInquiry>& inner);
  // The wrapper of an inner object seen in a callback (made anew when the bridge has let
  // it go), and its label.
  std::shared_ptr<RfcommChannel> channelFor(const std::shared_ptr<RfcommChannel>& inner,
                                            std::int64_t& label);
  std::shared_ptr<DeviceInquiry> inquiryFor(const std::shared_ptr<DeviceInquiry>& inner,
                                            std::int64_t& label);

  std::weak_ptr<InquiryDelegate> forward(std::weak_ptr<InquiryDelegate> real);
  std::weak_ptr<SdpQueryTarget> forward(std::weak_ptr<SdpQueryTarget> real);
  std::weak_ptr<RfcommChannelDelegate> forward(std::weak_ptr<RfcommChannelDelegate> real);

  // Finds the forwarder already made for `real`, or makes one with `make` and stores it. Passing
  // the same delegate twice gives the same forwarder, so the table grows with the number of live
  // delegates and not with the number of calls.
  template <typename Delegate, typename Make>
  std::weak_ptr<Delegate> forwarderFor(ForwarderTable<Delegate>& table,
                                       std::weak_ptr<Delegate> real, Make make) {
    // An empty or dead delegate gives an empty pointer, so the inner stack sees no delegate, just
    // as it would without tracing.
    if (real.expired()) return {};
    // Dropping the entry of a dead delegate also releases the table's hold on its forwarder.
    std::erase_if(table.entries, [](const auto& e) { return e.first.expired(); });
    for (const auto& [known, forwarder] : table.entries)
      if (sameOwner(known, real)) return forwarder;
    // `real` is copied here because it is moved into the table on the next line. The forwarder has
    // to be stored before returning, or the weak result would expire at once.
    auto forwarder = make(real);
    table.entries.emplace_back(std::move(real), forwarder);
    return forwarder;
  }
};

namespace {

// Takes the inner device, not its wrapper, so that working out a label does not itself add an
// addressString record to the trace. Devices without an address all share the label "?".
std::string labelOf(const Device& inner) {
  return inner.addressString().value_or("?");
}

// Wraps one entry of a device's service list. It needs no access to the tables because its methods
// return plain values, so it keeps the tracer and a copy of the device label instead of Shared.
class TracedRecord final : public ServiceRecord {
 public:
  TracedRecord(std::shared_ptr<ServiceRecord> inner, trace::Tracer& tracer, std::string device,
               std::int64_t index)
      : inner_(std::move(inner)), tracer_(tracer), device_(std::move(device)), index_(index) {}

  IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const override {
    const IOReturn status = inner_->getRFCOMMChannelID(channelID);
    Record r = call("getRFCOMMChannelID");
    r.integer("ret", status);
    // The channel is traced only on success; after a failure `channelID` may hold whatever the
    // caller had put there.
    if (status == kSuccess) r.integer("channel_id", channelID);
    tracer_.write(r);
    return status;
  }
  std::optional<std::string> getServiceName() const override {
    auto name = inner_->getServiceName();
    tracer_.write(call("getServiceName").optText("ret", name));
    return name;
  }
  bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const override {
    const bool has = inner_->hasServiceFromArray(uuid16s);
    std::string uuids;
    for (const std::uint16_t u : uuid16s) {
      // Eight bytes fit the longest piece exactly: a space, "0x", four hex digits and the
      // terminating null. The list {0x1101, 0x0003} becomes "0x1101 0x0003".
      char hex[8];
      std::snprintf(hex, sizeof hex, "%s0x%04x", uuids.empty() ? "" : " ", u);
      uuids += hex;
    }
    tracer_.write(call("hasServiceFromArray").text("uuids", uuids).boolean("ret", has));
    return has;
  }

 private:
  Record call(std::string_view op) const {
    Record r = callRecord(op);
    r.text("dev", device_).integer("rec", index_);
    return r;
  }

  std::shared_ptr<ServiceRecord> inner_;
  trace::Tracer& tracer_;
  std::string device_;
  std::int64_t index_;
};

// Owns the inner channel, which therefore lives at least as long as this wrapper. The label comes
// from Shared::channelFor and stays the same if the wrapper is dropped and made again.
class TracedChannel final : public RfcommChannel {
 public:
  TracedChannel(std::shared_ptr<RfcommChannel> inner, trace::Tracer& tracer, std::int64_t label)
      : inner_(std::move(inner)), tracer_(tracer), label_(label) {}

  void closeChannel() override {
    inner_->closeChannel();
    // Written after the inner call returns, so a callback raised during the close appears before
    // this record in the trace.
    tracer_.write(call("closeChannel"));
  }
  std::uint16_t getMTU() const override {
    const std::uint16_t mtu = inner_->getMTU();
    tracer_.write(call("getMTU").integer("ret", mtu));
    return mtu;
  }
  IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) override {
    // Taken before the inner call, so that the duration includes the time the write blocks.
    // Writing the record itself falls outside it.
    const auto start = tracer_.now();
    const IOReturn status = inner_->writeSync(data, length);
    Record r = call("writeSync");
    r.integer("len", length);
    // The length is always traced, the bytes only when the tracer is set to include data.
    if (tracer_.withData()) r.data("b64", data, length);
    r.integer("ret", status).millis("dur_ms", (tracer_.now() - start).count());
    tracer_.write(r);
    return status;
  }

  const std::shared_ptr<RfcommChannel>& inner() const { return inner_; }

 private:
  Record call(std::string_view op) const {
    Record r = callRecord(op);
    r.integer("ch", label_);
    return r;
  }

  std::shared_ptr<RfcommChannel> inner_;
  trace::Tracer& tracer_;
  std::int64_t label_;
};

// Follows the same pattern as the channel wrapper, with its number under `inq`. Results of the
// search do not pass through here; they reach the delegate through InquiryForwarder.
class TracedInquiry final : public DeviceInquiry {
 public:
  TracedInquiry(std::shared_ptr<DeviceInquiry> inner, trace::Tracer& tracer, std::int64_t label)
      : inner_(std::move(inner)), tracer_(tracer), label_(label) {}

  void setInquiryLength(std::uint8_t seconds) override {
    inner_->setInquiryLength(seconds);
    tracer_.write(call("setInquiryLength").integer("seconds", seconds));
  }
  void setUpdateNewDeviceNames(bool update) override {
    inner_->setUpdateNewDeviceNames(update);
    tracer_.write(call("setUpdateNewDeviceNames").boolean("update", update));
  }
  IOReturn start() override {
    const IOReturn status = inner_->start();
    tracer_.write(call("start").integer("ret", status));
    return status;
  }
  void stop() override {
    inner_->stop();
    tracer_.write(call("stop"));
  }

 private:
  Record call(std::string_view op) const {
    Record r = callRecord(op);
    r.integer("inq", label_);
    return r;
  }

  std::shared_ptr<DeviceInquiry> inner_;
  trace::Tracer& tracer_;
  std::int64_t label_;
};

// Unlike the other wrappers this one holds Shared strongly, because it must forward delegates and
// wrap channels. A device kept by the caller thus keeps the tables and their forwarders alive even
// after the TracingStack is gone.
class TracedDevice final : public Device {
 public:
  // `inner` must not be null. The label is read from `inner_`, since the parameter has already
  // been moved from, and this relies on `inner_` being declared before `label_`. It is fixed here
  // and not read again if the address changes.
  TracedDevice(std::shared_ptr<Device> inner, std::shared_ptr<TracingStack::Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)), label_(labelOf(*inner_)) {}

  std::optional<std::string> addressString() const override {
    auto address = inner_->addressString();
    tracer().write(call("addressString").optText("ret", address));
    return address;
  }
  std::optional<std::string> name() const override {
    auto name = inner_->name();
    tracer().write(call("name").optText("ret", name));
    return name;
  }
  std::uint32_t classOfDevice() const override {
    const std::uint32_t cod = inner_->classOfDevice();
    tracer().write(call("classOfDevice").integer("ret", cod));
    return cod;
  }
  bool isPaired() const override {
    const bool paired = inner_->isPaired();
    tracer().write(call("isPaired").boolean("ret", paired));
    return paired;
  }
  bool isConnected() const override {
    const bool connected = inner_->isConnected();
    tracer().write(call("isConnected").boolean("ret", connected));
    return connected;
  }
  IOReturn openConnection() override {
    const auto start = tracer().now();
    const IOReturn status = inner_->openConnection();
    tracer().write(call("openConnection")
                       .integer("ret", status)
                       .millis("dur_ms", (tracer().now() - start).count()));
    return status;
  }
  void closeConnection() override {
    inner_->closeConnection();
    tracer().write(call("closeConnection"));
  }
  // The inner device is given the forwarder, so completion arrives at SdpForwarder, which swaps in
  // the wrapped device before telling the real target.
  IOReturn performSDPQuery(std::weak_ptr<SdpQueryTarget> target) override {
    const IOReturn status = inner_->performSDPQuery(shared_->forward(std::move(target)));
    tracer().write(call("performSDPQuery").integer("ret", status));
    return status;
  }
  std::optional<std::vector<std::shared_ptr<ServiceRecord>>> services() const override {
    auto records = inner_->services();
    Record r = call("services");
    if (records) {
      r.integer("count", static_cast<std::int64_t>(records->size()));
      // Each record as the stack reports it, whether or not the bridge asks about it, so
      // that a replay knows the whole answer.
      r.beginArray("records");
      for (const auto& record : *records) {
        r.beginElement();
        // A null record still produces an empty element, so the array has as many elements as
        // `count` says.
        if (record) {
          // These queries go to the inner records, before the loop below wraps them. Asking the
          // wrappers instead would fill the trace with calls the caller never made.
          std::uint8_t channelID = 0;
          const bool hasChannel = record->getRFCOMMChannelID(channelID) == kSuccess;
          r.optText("name", record->getServiceName());
          hasChannel ? r.integer("channel_id", channelID) : r.null("channel_id");
          r.boolean("spp", record->hasServiceFromArray({kSerialPortClassUuid16}));
        }
        r.endObject();
      }
      r.endArray();
      std::int64_t index = 0;
      // The inner record moves into its wrapper, which takes its place in the vector. Null slots
      // stay null for the caller to see.
      for (auto& record : *records)
        if (record)
          record = std::make_shared<TracedRecord>(std::move(record), tracer(), label_, index++);
    } else {
      r.null("count");
    }
    tracer().write(r);
    return records;
  }
  IOReturn openRFCOMMChannelAsync(std::shared_ptr<RfcommChannel>& channel, std::uint8_t channelID,
                                  std::weak_ptr<RfcommChannelDelegate> delegate) override {
    // A local receives the inner channel so that the caller never gets it unwrapped. `channel` is
    // overwritten whatever the status, and becomes null if the inner stack supplied none.
    std::shared_ptr<RfcommChannel> opened;
    const IOReturn status =
        inner_->openRFCOMMChannelAsync(opened, channelID, shared_->forward(std::move(delegate)));
    std::int64_t label = 0;
    // If the delegate was called back during the open, the channel already has its number and the
    // same one is returned here, because `opened` keeps the inner object alive.
    channel = shared_->channelFor(opened, label);
    Record r = call("openRFCOMMChannelAsync");
    r.integer("channel_id", channelID).integer("ret", status);
    label ? r.integer("ch", label) : r.null("ch");
    tracer().write(r);
    return status;
  }
  bool respondsToRemove() const override {
    const bool responds = inner_->respondsToRemove();
    tracer().write(call("respondsToRemove").boolean("ret", responds));
    return responds;
  }
  void remove() override {
    inner_->remove();
    tracer().write(call("remove"));
  }

 private:
  trace::Tracer& tracer() const { return shared_->tracer; }
  Record call(std::string_view op) const {
    Record r = callRecord(op);
    r.text("dev", label_);
    return r;
  }

  std::shared_ptr<Device> inner_;
  std::shared_ptr<TracingStack::Shared> shared_;
  std::string label_;
};

// A callback about one device of an inquiry: which inquiry (null when not ours) and which
// device.
Record inquiryRecord(std::string_view op, std::int64_t inquiryLabel,
                     const std::shared_ptr<Device>& device) {
  Record r = callbackRecord(op);
  inquiryLabel ? r.integer("inq", inquiryLabel) : r.null("inq");
  r.optText("dev", device ? std::optional<std::string>(labelOf(*device)) : std::nullopt);
  return r;
}

// Stands between the inner inquiry and the real delegate. Both members are weak: Shared's table
// owns this object, so a strong pointer back to Shared would form a cycle that is never freed.
class InquiryForwarder final : public InquiryDelegate {
 public:

  InquiryForwarder(std::weak_ptr<InquiryDelegate> real, std::weak_ptr<TracingStack::Shared> shared)
      : real_(std::move(real)), shared_(std::move(shared)) {}

  void deviceInquiryDeviceFound(const std::shared_ptr<DeviceInquiry>& inquiry,
                                const std::shared_ptr<Device>& device) override {
    // The locks keep the delegate and Shared alive until the callback returns, even if the
    // delegate lets go of the stack meanwhile. If either is already gone, the callback is dropped
    // and not traced.
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    // While the caller still holds the wrapper from makeInquiry, this finds that same object, so
    // the delegate can compare pointers.
    auto wrappedInquiry = shared->inquiryFor(inquiry, label);
    auto wrappedDevice = shared->wrap(device);
    // Written before the delegate runs, so calls the delegate makes in response follow their cause
    // in the trace.
    shared->tracer.write(inquiryRecord("deviceInquiryDeviceFound", label, device));
    real->deviceInquiryDeviceFound(wrappedInquiry, wrappedDevice);
  }
  void deviceInquiryDeviceNameUpdated(const std::shared_ptr<DeviceInquiry>& inquiry,
                                      const std::shared_ptr<Device>& device,
                                      std::uint32_t devicesRemaining) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    auto wrappedInquiry = shared->inquiryFor(inquiry, label);
    auto wrappedDevice = shared->wrap(device);
    Record r = inquiryRecord("deviceInquiryDeviceNameUpdated", label, device);
    // Asks the inner device for its name, which keeps this lookup from showing up as a call
    // record.
    r.optText("name", device ? device->name() : std::nullopt).integer("remaining", devicesRemaining);
    shared->tracer.write(r);
    real->deviceInquiryDeviceNameUpdated(wrappedInquiry, wrappedDevice, devicesRemaining);
  }
  void deviceInquiryComplete(const std::shared_ptr<DeviceInquiry>& inquiry, IOReturn error,
                             bool aborted) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    auto wrappedInquiry = shared->inquiryFor(inquiry, label);
    Record r = callbackRecord("deviceInquiryComplete");
    label ? r.integer("inq", label) : r.null("inq");
    r.integer("status", error).boolean("aborted", aborted);
    shared->tracer.write(r);
    real->deviceInquiryComplete(wrappedInquiry, error, aborted);
  }

 private:
  std::weak_ptr<InquiryDelegate> real_;
  std::weak_ptr<TracingStack::Shared> shared_;
};

// Forwards the end of a service query. Ownership and the dropping of late callbacks work as in
// InquiryForwarder.
class SdpForwarder final : public SdpQueryTarget {
 public:
  SdpForwarder(std::weak_ptr<SdpQueryTarget> real, std::weak_ptr<TracingStack::Shared> shared)
      : real_(std::move(real)), shared_(std::move(shared)) {}

  void sdpQueryComplete(const std::shared_ptr<Device>& device, IOReturn status) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    // Gives back the wrapper on which the query was started if it is still alive, so that a
    // following services() call is traced too.
    auto wrapped = shared->wrap(device);
    Record r = callbackRecord("sdpQueryComplete");
    r.optText("dev", device ? std::optional<std::string>(labelOf(*device)) : std::nullopt)
        .integer("status", status);
    shared->tracer.write(r);
    real->sdpQueryComplete(wrapped, status);
  }

 private:
  std::weak_ptr<SdpQueryTarget> real_;
  std::weak_ptr<TracingStack::Shared> shared_;
};

// Forwards the events of RFCOMM channels. One forwarder serves every channel opened with the same
// delegate, so the channel is identified per callback through channelFor and not stored here.
class ChannelForwarder final : public RfcommChannelDelegate {
 public:
  ChannelForwarder(std::weak_ptr<RfcommChannelDelegate> real,
                   std::weak_ptr<TracingStack::Shared> shared)
      : real_(std::move(real)), shared_(std::move(shared)) {}

  void rfcommChannelOpenComplete(const std::shared_ptr<RfcommChannel>& channel,
                                 IOReturn status) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    auto wrapped = shared->channelFor(channel, label);
    shared->tracer.write(
        channelRecord("rfcommChannelOpenComplete", label).integer("status", status));
    real->rfcommChannelOpenComplete(wrapped, status);
  }
  void rfcommChannelData(const std::shared_ptr<RfcommChannel>& channel, const void* data,
                         std::int64_t length) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    auto wrapped = shared->channelFor(channel, label);
    Record r = channelRecord("rfcommChannelData", label);
    r.integer("len", length);
    // The checks come before the cast because `length` is signed: -1 would turn into a huge
    // std::size_t. The delegate still gets the pointer and length exactly as they came.
    if (shared->tracer.withData() && data && length > 0)
      r.data("b64", data, static_cast<std::size_t>(length));
    shared->tracer.write(r);
    real->rfcommChannelData(wrapped, data, length);
  }
  void rfcommChannelClosed(const std::shared_ptr<RfcommChannel>& channel) override {
    auto real = real_.lock();
    auto shared = shared_.lock();
    if (!real || !shared) return;
    std::int64_t label = 0;
    // Closing does not remove the table entry. The label stays valid until the inner channel is
    // destroyed, and a later prune erases the entry.
    auto wrapped = shared->channelFor(channel, label);
    shared->tracer.write(channelRecord("rfcommChannelClosed", label));
    real->rfcommChannelClosed(wrapped);
  }

 private:
  static Record channelRecord(std::string_view op, std::int64_t label) {
    Record r = callbackRecord(op);
    label ? r.integer("ch", label) : r.null("ch");
    return r;
  }

  std::weak_ptr<RfcommChannelDelegate> real_;
  std::weak_ptr<TracingStack::Shared> shared_;
};

}  // namespace

// Returns the live wrapper of `inner` or makes a new one. Reusing it gives the caller one object
// per device for as long as it holds on to it, however many calls or callbacks mention the device.
std::shared_ptr<Device> TracingStack::Shared::wrap(const std::shared_ptr<Device>& inner) {
  if (!inner) return nullptr;
  devices.prune();
  auto& entry = devices.entries[inner.get()];
  // Guards against a reused address. An entry left by a destroyed device, or one just inserted by
  // the lookup, locks to null and cannot equal the non-null `inner`, so it is overwritten below.
  if (auto alive = entry.inner.lock(); alive == inner) {
    if (auto wrapper = entry.wrapper.lock()) return wrapper;
  }
  auto wrapper = std::make_shared<TracedDevice>(inner, shared_from_this());
  entry = {inner, wrapper, 0};
  return wrapper;
}

// Returns the wrapper and sets `label`, which is 0 exactly when `inner` is null. Calls and
// callbacks both come here, so whichever mentions a channel first gives it its number.
std::shared_ptr<RfcommChannel> TracingStack::Shared::channelFor(
    const std::shared_ptr<RfcommChannel>& inner, std::int64_t& label) {
  label = 0;
  if (!inner) return nullptr;
  channels.prune();
  auto& entry = channels.entries[inner.get()];
  // A number is used up only for a new inner object. The first channel gets 1 and keeps it when
  // its wrapper is remade; a different channel later created at the same address gets 2, and the
  // old wrapper pointer is cleared.
  if (auto alive = entry.inner.lock(); alive != inner) entry = {inner, {}, nextChannel++};
  label = entry.label;
  if (auto wrapper = entry.wrapper.lock()) return wrapper;
  auto wrapper = std::make_shared<TracedChannel>(inner, tracer, label);
  entry.wrapper = wrapper;
  return wrapper;
}

std::shared_ptr<DeviceInquiry> TracingStack::Shared::wrap(
    const std::shared_ptr<DeviceInquiry>& inner) {
  std::int64_t label = 0;
  return inquiryFor(inner, label);
}

// Works like channelFor, with its own table and counter, so inquiry 1 and channel 1 are unrelated.
std::shared_ptr<DeviceInquiry> TracingStack::Shared::inquiryFor(
    const std::shared_ptr<DeviceInquiry>& inner, std::int64_t& label) {
  label = 0;
  if (!inner) return nullptr;
  inquiries.prune();
  auto& entry = inquiries.entries[inner.get()];
  if (auto alive = entry.inner.lock(); alive != inner) entry = {inner, {}, nextInquiry++};
  label = entry.label;
  if (auto wrapper = entry.wrapper.lock()) return wrapper;
  auto wrapper = std::make_shared<TracedInquiry>(inner, tracer, label);
  entry.wrapper = wrapper;
  return wrapper;
}

// The forwarder gets weak_from_this() because the table inside this object owns it. Capturing
// `this` is fine, as the lambda runs before forwarderFor returns.
std::weak_ptr<InquiryDelegate> TracingStack::Shared::forward(std::weak_ptr<InquiryDelegate> real) {
  return forwarderFor(inquiryDelegates, std::move(real), [this](auto r) {
    return std::make_shared<InquiryForwarder>(std::move(r), weak_from_this());
  });
}

std::weak_ptr<SdpQueryTarget> TracingStack::Shared::forward(std::weak_ptr<SdpQueryTarget> real) {
  return forwarderFor(sdpTargets, std::move(real), [this](auto r) {
    return std::make_shared<SdpForwarder>(std::move(r), weak_from_this());
  });
}

std::weak_ptr<RfcommChannelDelegate> TracingStack::Shared::forward(
    std::weak_ptr<RfcommChannelDelegate> real) {
  return forwarderFor(channelDelegates, std::move(real), [this](auto r) {
    return std::make_shared<ChannelForwarder>(std::move(r), weak_from_this());
  });
}

// Takes ownership of the inner stack. Shared is created with make_shared because
// shared_from_this() and weak_from_this() depend on it.
TracingStack::TracingStack(std::unique_ptr<BluetoothStack> inner, trace::Tracer& tracer)
    : inner_(std::move(inner)), shared_(std::make_shared<Shared>(tracer)) {}

TracingStack::~TracingStack() = default;

std::optional<bool> TracingStack::hostControllerPoweredOn() {
  const std::optional<bool> on = inner_->hostControllerPoweredOn();
  Record r = callRecord("hostControllerPoweredOn");
  // An unknown state is traced as null, which keeps it apart from a controller that is switched
  // off.
  on ? r.boolean("ret", *on) : r.null("ret");
  shared_->tracer.write(r);
  return on;
}

int TracingStack::authorization() {
  const int value = inner_->authorization();
  shared_->tracer.write(callRecord("authorization").integer("ret", value));
  return value;
}

// The prompt is returned as the inner stack made it, without a wrapper, so what happens on it
// afterwards does not appear in the trace.
std::shared_ptr<PermissionPrompt> TracingStack::requestPermission() {
  auto prompt = inner_->requestPermission();
  shared_->tracer.write(callRecord("requestPermission"));
  return prompt;
}

std::shared_ptr<DeviceInquiry> TracingStack::makeInquiry(std::weak_ptr<InquiryDelegate> delegate) {
  // The forwarder takes the delegate's place when the inquiry is made, since the delegate is
  // handed over only here.
  auto inner = inner_->makeInquiry(shared_->forward(std::move(delegate)));
  std::int64_t label = 0;
  auto wrapped = shared_->inquiryFor(inner, label);
  Record r = callRecord("makeInquiry");
  label ? r.integer("inq", label) : r.null("inq");
  shared_->tracer.write(r);
  return wrapped;
}

std::shared_ptr<Device> TracingStack::deviceWithAddressString(std::string_view address) {
  // wrap() passes null through, so `ret` tells whether the inner stack returned a device. `addr`
  // is the text the caller asked for, while later records use the address the device itself
  // reports.
  auto device = shared_->wrap(inner_->deviceWithAddressString(address));
  shared_->tracer.write(callRecord("deviceWithAddressString")
                            .text("addr", address)
                            .boolean("ret", device != nullptr));
  return device;
}

std::optional<std::vector<std::shared_ptr<Device>>> TracingStack::pairedDevices() {
  auto devices = inner_->pairedDevices();
  Record r = callRecord("pairedDevices");
  if (devices) {
    r.integer("count", static_cast<std::int64_t>(devices->size()));
    // Replaces the devices in place, keeping their order and any null slots. Devices seen earlier
    // get their existing wrappers if those are still alive.
    for (auto& device : *devices) device = shared_->wrap(device);
  } else {
    r.null("count");
  }
  shared_->tracer.write(r);
  return devices;
}

std::optional<std::string> TracingStack::localizedComputerName() {
  auto name = inner_->localizedComputerName();
  shared_->tracer.write(callRecord("localizedComputerName").optText("ret", name));
  return name;
}

// Passes on the inner stack's name and writes no record, so callers cannot tell from the name that
// tracing is on.
std::string_view TracingStack::backendName() const {
  return inner_->backendName();
}

}  // namespace trelmo::bt
