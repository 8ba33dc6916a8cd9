#include "bluetooth/sim/sim_stack.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "base/json_text.h"
#include "bluetooth/sim/address.h"

namespace trelmo::sim {

namespace {

// Statuses the simulated stack gives on its own, in the platform's IOReturn values.
constexpr bt::IOReturn kPageTimeoutStatus = 4;
constexpr bt::IOReturn kBadArgumentStatus = -536870206;  // kIOReturnBadArgument
constexpr bt::IOReturn kNotOpenStatus = -536870195;      // kIOReturnNotOpen
constexpr bt::IOReturn kBusyStatus = -536870187;         // kIOReturnBusy
constexpr bt::IOReturn kNotReadyStatus = -536870184;     // kIOReturnNotReady

constexpr std::uint8_t kDefaultInquiryLengthSeconds = 10;
constexpr std::uint16_t kSerialPortClassUuid16 = 0x1101;
// The open that a device without a list of opens gives, and the delay of the failure a
// phone that rejects our keys gives to a channel request.
constexpr double kDefaultOpenSeconds = 0.3;

using Bytes = std::vector<std::uint8_t>;

class SimDevice;
class SimChannel;

// The stack's state. Posted work and the objects handed to the bridge hold it weakly, so
// nothing runs and nothing changes once the stack is gone.
struct Core : std::enable_shared_from_this<Core> {
  Core(Executor& ex, World w) : executor(ex), world(std::move(w)) {}

  Executor& executor;
  const World world;
  bool poweredOn = true;
  int authorization = bt::kAuthorizationAllowed;
  bool promptAnswered = false;
  std::vector<std::shared_ptr<SimDevice>> worldDevices;  // world order
  std::map<std::string, std::shared_ptr<SimDevice>, std::less<>> byAddress;
  std::vector<std::string> calls;
  std::vector<std::string> droppedCalls;  // their memory serves the next lines

  // A new, empty line at the end of the record, made in the memory of a dropped one
  // where there is one.
  std::string& nextCall() {
    // Dropping the older half at once keeps the cost per call constant.
    if (calls.size() >= 2 * SimStack::kRecordedCalls) {
      const auto keepFrom = calls.end() - static_cast<std::ptrdiff_t>(SimStack::kRecordedCalls);
      std::move(calls.begin(), keepFrom, std::back_inserter(droppedCalls));
      calls.erase(calls.begin(), keepFrom);
    }
    if (droppedCalls.empty()) return calls.emplace_back();
    calls.push_back(std::move(droppedCalls.back()));
    droppedCalls.pop_back();
    calls.back().clear();
    return calls.back();
  }
  void record(std::string_view line) { nextCall().append(line); }

  // Runs `work` `seconds` from now on the executor, if the stack still exists then.
  template <typename Work>
  void after(double seconds, Work work) {
    afterDuration(std::chrono::duration_cast<Duration>(FractionalSeconds(seconds)),
                  std::move(work));
  }
  template <typename Work>
  void afterDuration(Duration delay, Work work) {
    executor.postDelayed(delay, [weak = weak_from_this(), work = std::move(work)] {
      if (auto core = weak.lock()) work(*core);
    });
  }

  bool adapterUp() const { return world.adapter.controllerPresent && poweredOn; }
  void setPoweredOn(bool on);
  std::shared_ptr<SimDevice> find(std::string_view address) const;
};

class SimRecord final : public bt::ServiceRecord {
 public:
  explicit SimRecord(RecordSpec spec) : spec_(std::move(spec)) {}

  bt::IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const override {
    // A channel number outside 1..30 is not an RFCOMM channel: the record offers none.
    if (!spec_.rfcommChannel || *spec_.rfcommChannel < 1 || *spec_.rfcommChannel > 30) {
      return kNotOpenStatus;
    }
    channelID = static_cast<std::uint8_t>(*spec_.rfcommChannel);
    return bt::kSuccess;
  }
  std::optional<std::string> getServiceName() const override { return spec_.name; }
  bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const override {
    return spec_.serialPortClass &&
           std::find(uuid16s.begin(), uuid16s.end(), kSerialPortClassUuid16) != uuid16s.end();
  }

 private:
  RecordSpec spec_;
};

class SimPrompt final : public bt::PermissionPrompt {};

class SimChannel final : public bt::RfcommChannel, public std::enable_shared_from_this<SimChannel> {
 public:
  enum class State { Opening, Open, Closing, Closed };

  SimChannel(std::weak_ptr<Core> core, std::weak_ptr<SimDevice> device, std::string address,
             std::uint16_t mtu, std::weak_ptr<bt::RfcommChannelDelegate> delegate)
      : core_(std::move(core)),
        device_(std::move(device)),
        address_(std::move(address)),
        mtu_(mtu),
        delegate_(std::move(delegate)) {}

  void closeChannel() override;
  std::uint16_t getMTU() const override { return mtu_; }
  bt::IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) override;

  State state() const { return state_; }

  // Posted work: the open finishes (status 0: the channel is open).
  void finishOpen(Core& core, bt::IOReturn status);
  // Posted work: the phone's bytes arrive, if the channel is still open.
  void deliver(const std::vector<std::uint8_t>& bytes);
  // Posted work: the channel has closed, reported once whoever closed it.
  void confirmClosed();
  // The phone (or a dropped link) closes the channel; reported through the executor.
  void closeFromPhone(Core& core);

 private:
  std::weak_ptr<Core> core_;
  std::weak_ptr<SimDevice> device_;
  std::string address_;
  std::uint16_t mtu_;
  // The echoing app's answers: each written piece comes back at its time, in order. One
  // posted task delivers every piece that is due, so a burst of writes costs one task. On
  // virtual time a task runs at its deadline, so it delivers just the pieces of that
  // moment; in the real process a loop that runs late delivers all that have come by
  // then, as a late run loop gets the phone's packets, possibly ahead of other work that
  // fell due between them.
  struct Echo {
    TimePoint due;
    std::shared_ptr<const Bytes> piece;
  };
  void echoLater(Core& core, double afterSeconds, std::shared_ptr<const Bytes> piece);
  void scheduleEchoes(Core& core);
  void deliverDueEchoes(Core& core);

  std::weak_ptr<bt::RfcommChannelDelegate> delegate_;
  State state_ = State::Opening;
  std::deque<Echo> echoes_;
  bool echoesScheduled_ = false;  // a task for the first of echoes_ is posted
};

class SimDevice final : public bt::Device, public std::enable_shared_from_this<SimDevice> {
 public:
  // `spec` is null for a well-formed address that is not in the world. The device keeps
  // its own copy: the bridge may hold a device after the stack and its world are gone.
  SimDevice(std::weak_ptr<Core> core, std::string address, std::shared_ptr<const DeviceSpec> spec)
      : core_(std::move(core)), address_(std::move(address)), spec_(std::move(spec)) {
    if (spec_) {
      paired_ = spec_->paired;
      connected_ = spec_->connected;
      nameKnown_ = !spec_->nameAfterSeconds.has_value();
    }
  }

  std::optional<std::string> addressString() const override { return address_; }
  std::optional<std::string> name() const override {
    return spec_ && nameKnown_ ? spec_->name : std::nullopt;
  }
  // The inquiry asked the device for its name.
  void learnName() { nameKnown_ = true; }
  std::uint32_t classOfDevice() const override { return spec_ ? spec_->classOfDevice : 0; }
  bool isPaired() const override { return paired_; }
  bool isConnected() const override { return connected_; }
  bt::IOReturn openConnection() override;
  void closeConnection() override;
  bt::IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override;
  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services() const override {
    return services_;
  }
  bt::IOReturn openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                      std::uint8_t channelID,
                                      std::weak_ptr<bt::RfcommChannelDelegate> delegate) override;
  bool respondsToRemove() const override { return spec_ ? spec_->offersRemove : true; }
  void remove() override;

  const std::string& address() const { return address_; }
  const DeviceSpec* spec() const { return spec_.get(); }
  std::vector<Bytes> writes() const {
    std::vector<Bytes> pieces;
    pieces.reserve(writes_.size());
    for (const auto& piece : writes_) pieces.push_back(*piece);
    return pieces;
  }

  // The phone still holds no keys for the pairing the computer holds.
  bool rejectsOurPairing() const {
    return spec_ && spec_->rejectsStoredPairing && paired_ && !pairedAnew_;
  }
  // A channel opened: the link is up, and an unpaired device is now paired.
  void channelOpened() {
    connected_ = true;
    disconnecting_ = false;
    ++linkGeneration_;
    if (!paired_) {
      paired_ = true;
      pairedAnew_ = true;
    }
  }
  // The adapter went off: the link and every channel drop.
  void dropLink(Core& core);
  // The newest channel that is open, or null.
  std::shared_ptr<SimChannel> openChannel() const;
  // Counts a writeSync call; true when it is one of the world's failing writes.
  bool countWriteFails() {
    const int index = static_cast<int>(writeCount_++);
    return spec_ && std::find(spec_->failingWrites.begin(), spec_->failingWrites.end(), index) !=
                        spec_->failingWrites.end();
  }
  // Keeps `piece` and drops the oldest pieces beyond SimStack::kRecordedWriteBytes.
  void recordWrite(std::shared_ptr<const Bytes> piece) {
    writtenBytes_ += piece->size();
    writes_.push_back(std::move(piece));
    while (writes_.size() > 1 && writtenBytes_ > SimStack::kRecordedWriteBytes) {
      writtenBytes_ -= writes_.front()->size();
      writes_.pop_front();
    }
  }

 private:
  std::shared_ptr<SimChannel> newChannel(const std::shared_ptr<Core>& core,
                                         std::weak_ptr<bt::RfcommChannelDelegate> delegate);

  std::weak_ptr<Core> core_;
  std::string address_;
  std::shared_ptr<const DeviceSpec> spec_;
  bool paired_ = false;
  bool pairedAnew_ = false;
  bool nameKnown_ = true;
  bool connected_ = false;
  bool disconnecting_ = false;
  std::uint64_t linkGeneration_ = 0;
  std::size_t nextPage_ = 0;
  std::size_t nextQuery_ = 0;
  std::size_t nextOpen_ = 0;
  std::size_t writeCount_ = 0;
  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services_;
  std::deque<std::shared_ptr<const Bytes>> writes_;
  std::size_t writtenBytes_ = 0;  // the bytes in writes_
  std::vector<std::weak_ptr<SimChannel>> channels_;
};

class SimInquiry final : public bt::DeviceInquiry, public std::enable_shared_from_this<SimInquiry> {
 public:
  SimInquiry(std::weak_ptr<Core> core, std::weak_ptr<bt::InquiryDelegate> delegate)
      : core_(std::move(core)), delegate_(std::move(delegate)) {}

  void setInquiryLength(std::uint8_t seconds) override { length_ = seconds; }
  void setUpdateNewDeviceNames(bool update) override { updateNames_ = update; }
  bt::IOReturn start() override;
  void stop() override;

 private:
  // Whether the run numbered `run` is still going.
  bool isRunning(std::uint64_t run) const { return running_ && run_ == run; }
  void complete(bool aborted);

  std::weak_ptr<Core> core_;
  std::weak_ptr<bt::InquiryDelegate> delegate_;
  std::uint8_t length_ = kDefaultInquiryLengthSeconds;
  bool updateNames_ = true;
  std::uint32_t namesPending_ = 0;  // names this run has still to report
  bool running_ = false;
  std::uint64_t run_ = 0;
};

// ---- Core

void Core::setPoweredOn(bool on) {
  if (poweredOn == on) return;
  poweredOn = on;
  if (on) return;
  for (const auto& [address, device] : byAddress) device->dropLink(*this);
}

std::shared_ptr<SimDevice> Core::find(std::string_view address) const {
  const auto normal = normalizeAddress(address);
  if (!normal) return nullptr;
  const auto it = byAddress.find(*normal);
  return it == byAddress.end() ? nullptr : it->second;
}

// ---- Channel

void SimChannel::closeChannel() {
  auto core = core_.lock();
  if (!core) return;
  core->record("closeChannel " + address_);
  if (state_ == State::Closed || state_ == State::Closing) return;
  state_ = State::Closing;
  if (const auto device = device_.lock(); device && device->spec()) {
    if (const auto after = device->spec()->closeConfirmedAfterSeconds) {
      core->after(*after, [self = shared_from_this()](Core&) { self->confirmClosed(); });
    }
  } else {
    core->after(0, [self = shared_from_this()](Core&) { self->confirmClosed(); });
  }
}

bt::IOReturn SimChannel::writeSync(const std::uint8_t* data, std::uint16_t length) {
  auto core = core_.lock();
  auto device = device_.lock();
  if (!core || !device) return kNotOpenStatus;
  // Written on every piece relayed: built in place, without a temporary.
  std::string& call = core->nextCall();
  call.append("writeSync ").append(address_).push_back(' ');
  appendDecimal(call, length);
  const bool scriptedFailure = device->countWriteFails();
  if (data == nullptr && length > 0) return kBadArgumentStatus;
  if (state_ != State::Open) return kNotOpenStatus;
  if (scriptedFailure) return device->spec()->writeFailStatus;
  // One copy of the piece, shared by the echo and the record of writes.
  auto piece = std::make_shared<const Bytes>(data, data + length);
  const DeviceSpec* spec = device->spec();
  if (spec && spec->app == DeviceSpec::App::Echo) echoLater(*core, spec->echoAfterSeconds, piece);
  device->recordWrite(std::move(piece));
  return bt::kSuccess;
}

void SimChannel::finishOpen(Core& core, bt::IOReturn status) {
  // A channel closed while it was opening reports only its close.
  if (state_ != State::Opening) return;
  auto device = device_.lock();
  if (status == bt::kSuccess) {
    state_ = State::Open;
    if (device) {
      device->channelOpened();
      if (const DeviceSpec* spec = device->spec()) {
        for (const ScriptedSend& send : spec->sends) {
          core.after(send.atSeconds, [self = shared_from_this(), bytes = send.bytes](Core&) {
            self->deliver(bytes);
          });
        }
        if (spec->phoneClosesAfterSeconds) {
          core.after(*spec->phoneClosesAfterSeconds,
                     [self = shared_from_this()](Core&) { self->confirmClosed(); });
        }
      }
    }
  } else {
    state_ = State::Closed;
  }
  if (auto delegate = delegate_.lock())
    delegate->rfcommChannelOpenComplete(shared_from_this(), status);
}

void SimChannel::echoLater(Core& core, double afterSeconds, std::shared_ptr<const Bytes> piece) {
  const auto delay = std::chrono::duration_cast<Duration>(FractionalSeconds(afterSeconds));
  echoes_.push_back(Echo{core.executor.now() + delay, std::move(piece)});
  scheduleEchoes(core);
}

void SimChannel::scheduleEchoes(Core& core) {
  if (echoesScheduled_ || echoes_.empty()) return;
  echoesScheduled_ = true;
  core.afterDuration(echoes_.front().due - core.executor.now(),
                     [self = shared_from_this()](Core& c) { self->deliverDueEchoes(c); });
}

void SimChannel::deliverDueEchoes(Core& core) {
  echoesScheduled_ = false;
  const TimePoint now = core.executor.now();
  while (!echoes_.empty() && echoes_.front().due <= now) {
    const std::shared_ptr<const Bytes> piece = std::move(echoes_.front().piece);
    echoes_.pop_front();
    deliver(*piece);
  }
  scheduleEchoes(core);
}

void SimChannel::deliver(const std::vector<std::uint8_t>& bytes) {
  if (state_ != State::Open) return;
  if (auto delegate = delegate_.lock()) {
    delegate->rfcommChannelData(shared_from_this(), bytes.data(),
                                static_cast<std::int64_t>(bytes.size()));
  }
}

void SimChannel::confirmClosed() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  if (auto delegate = delegate_.lock()) delegate->rfcommChannelClosed(shared_from_this());
}

void SimChannel::closeFromPhone(Core& core) {
  if (state_ == State::Closed) return;
  core.after(0, [self = shared_from_this()](Core&) { self->confirmClosed(); });
}

// ---- Device

bt::IOReturn SimDevice::openConnection() {
  auto core = core_.lock();
  if (!core) return kNotReadyStatus;
  core->record("openConnection " + address_);
  if (!core->adapterUp()) return kNotReadyStatus;
  if (connected_ && !disconnecting_) return bt::kSuccess;
  if (!spec_) {
    core->executor.holdMainThread(std::chrono::duration_cast<Duration>(
        FractionalSeconds(core->world.unknownPageTimeoutSeconds)));
    return kPageTimeoutStatus;
  }
  PageSpec page{spec_->openConnectionStatus, spec_->openConnectionSeconds};
  if (!spec_->pages.empty()) {
    page = spec_->pages[std::min(nextPage_, spec_->pages.size() - 1)];
    // Like a query, a page the stale pairing answers does not use up an entry.
    if (!rejectsOurPairing()) ++nextPage_;
  }
  core->executor.holdMainThread(
      std::chrono::duration_cast<Duration>(FractionalSeconds(page.seconds)));
  // A phone that rejects our keys answers the page but the link does not come up.
  if (rejectsOurPairing()) return spec_->stalePageStatus;
  if (page.status == bt::kSuccess) {
    connected_ = true;
    disconnecting_ = false;
    ++linkGeneration_;  // a pending drop from closeConnection no longer applies
  }
  return page.status;
}

void SimDevice::closeConnection() {
  auto core = core_.lock();
  if (!core) return;
  core->record("closeConnection " + address_);
  if (!connected_ || disconnecting_) return;
  disconnecting_ = true;
  const double delay = spec_ ? spec_->disconnectSeconds : 0;
  core->after(delay, [self = shared_from_this(), generation = linkGeneration_](Core&) {
    if (self->linkGeneration_ != generation) return;
    self->connected_ = false;
    self->disconnecting_ = false;
  });
}

bt::IOReturn SimDevice::performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) {
  auto core = core_.lock();
  if (!core) return kNotReadyStatus;
  core->record("performSDPQuery " + address_);
  // Unknown devices, phones that reject our keys, a switched-off adapter and a world
  // without answers all stay silent; silent queries do not use up the world's list.
  if (!spec_ || spec_->queries.empty() || rejectsOurPairing() || !core->adapterUp()) {
    return bt::kSuccess;
  }
  const QuerySpec& query = spec_->queries[std::min(nextQuery_, spec_->queries.size() - 1)];
  ++nextQuery_;
  switch (query.kind) {
    case QuerySpec::Kind::Silent:
      return bt::kSuccess;
    case QuerySpec::Kind::Refuse:
      return query.status == bt::kSuccess ? kNotReadyStatus : query.status;
    case QuerySpec::Kind::Fail:
      core->after(query.afterSeconds,
                  [self = shared_from_this(), target, status = query.status](Core&) {
                    if (auto t = target.lock()) t->sdpQueryComplete(self, status);
                  });
      return bt::kSuccess;
    case QuerySpec::Kind::Answer:
      core->after(query.afterSeconds, [self = shared_from_this(), target, &query](Core&) {
        // `query` lives in the world, which lives as long as the stack that runs this.
        if (query.noServicesList) {
          self->services_.reset();
        } else {
          std::vector<std::shared_ptr<bt::ServiceRecord>> records;
          records.reserve(query.records.size());
          for (const RecordSpec& r : query.records)
            records.push_back(std::make_shared<SimRecord>(r));
          self->services_ = std::move(records);
        }
        if (auto t = target.lock()) t->sdpQueryComplete(self, bt::kSuccess);
      });
      return bt::kSuccess;
  }
  return bt::kSuccess;
}

std::shared_ptr<SimChannel> SimDevice::newChannel(
    const std::shared_ptr<Core>& core, std::weak_ptr<bt::RfcommChannelDelegate> delegate) {
  auto channel = std::make_shared<SimChannel>(
      core, weak_from_this(), address_, spec_ ? spec_->mtu : std::uint16_t{0}, std::move(delegate));
  std::erase_if(channels_, [](const std::weak_ptr<SimChannel>& c) { return c.expired(); });
  channels_.push_back(channel);
  return channel;
}

bt::IOReturn SimDevice::openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                               std::uint8_t channelID,
                                               std::weak_ptr<bt::RfcommChannelDelegate> delegate) {
  auto core = core_.lock();
  if (!core) return kNotReadyStatus;
  core->record("openRFCOMMChannelAsync " + address_ + " " + std::to_string(channelID));
  if (!core->adapterUp()) return kNotReadyStatus;

  // The request is accepted; the open then ends after `seconds` with `status`.
  auto acceptThenFinish = [&](double seconds, bt::IOReturn status) {
    auto created = newChannel(core, std::move(delegate));
    channel = created;
    core->after(seconds, [created, status](Core& c) { created->finishOpen(c, status); });
    return bt::kSuccess;
  };

  if (!spec_) return acceptThenFinish(core->world.unknownPageTimeoutSeconds, kPageTimeoutStatus);
  if (rejectsOurPairing() ||
      (spec_->rejectsStoredPairing && !paired_ && !spec_->pairsAgainAfterRemove)) {
    return acceptThenFinish(kDefaultOpenSeconds, spec_->staleOpenStatus);
  }
  const OpenSpec open = spec_->opens.empty()
                            ? OpenSpec{}
                            : spec_->opens[std::min(nextOpen_, spec_->opens.size() - 1)];
  ++nextOpen_;
  switch (open.kind) {
    case OpenSpec::Kind::Refuse:
      return open.status == bt::kSuccess ? kNotReadyStatus : open.status;
    case OpenSpec::Kind::Open:
      return acceptThenFinish(open.afterSeconds, bt::kSuccess);
    case OpenSpec::Kind::Fail:
      // A "failure" with status 0 would read as an open; keep it a failure.
      return acceptThenFinish(open.afterSeconds,
                              open.status == bt::kSuccess ? kNotOpenStatus : open.status);
    case OpenSpec::Kind::Silent:
      channel = newChannel(core, std::move(delegate));
      return bt::kSuccess;
  }
  return bt::kSuccess;
}

void SimDevice::remove() {
  auto core = core_.lock();
  if (!core) return;
  core->record("remove " + address_);
  if (!spec_ || !spec_->offersRemove || !spec_->removeUnpairs) return;
  paired_ = false;
  pairedAnew_ = false;
}

void SimDevice::dropLink(Core& core) {
  connected_ = false;
  disconnecting_ = false;
  ++linkGeneration_;
  for (const auto& weak : channels_) {
    if (auto c = weak.lock()) c->closeFromPhone(core);
  }
}

std::shared_ptr<SimChannel> SimDevice::openChannel() const {
  for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) {
    if (auto c = it->lock(); c && c->state() == SimChannel::State::Open) return c;
  }
  return nullptr;
}

// ---- Inquiry

bt::IOReturn SimInquiry::start() {
  auto core = core_.lock();
  if (!core) return kNotReadyStatus;
  core->record("inquiry start");
  if (running_) return kBusyStatus;
  if (!core->adapterUp()) return kNotReadyStatus;
  const AdapterSpec& adapter = core->world.adapter;
  if (adapter.inquiryStartStatus != bt::kSuccess) return adapter.inquiryStartStatus;
  running_ = true;
  namesPending_ = 0;
  const std::uint64_t run = ++run_;
  auto self = shared_from_this();
  for (const auto& device : core->worldDevices) {
    const auto found = device->spec()->foundAfterSeconds;
    if (!found) continue;
    if (adapter.inquiryHonoursLength && *found > length_) continue;
    core->after(*found, [self, run, device](Core&) {
      if (!self->isRunning(run)) return;
      if (auto delegate = self->delegate_.lock()) delegate->deviceInquiryDeviceFound(self, device);
    });
    const auto nameAfter = device->spec()->nameAfterSeconds;
    if (!nameAfter || !updateNames_ || device->name()) continue;
    ++namesPending_;
    core->after(*found + *nameAfter, [self, run, device](Core&) {
      if (!self->isRunning(run)) return;
      device->learnName();
      --self->namesPending_;
      if (auto delegate = self->delegate_.lock()) {
        delegate->deviceInquiryDeviceNameUpdated(self, device, self->namesPending_);
      }
    });
  }
  if (adapter.inquiryHonoursLength) {
    core->after(length_, [self, run](Core&) {
      if (self->isRunning(run)) self->complete(false);
    });
  }
  return bt::kSuccess;
}

void SimInquiry::stop() {
  auto core = core_.lock();
  if (!core) return;
  core->record("inquiry stop");
  if (!running_) return;
  running_ = false;
  if (core->world.adapter.reportsCompletionAfterStop) {
    core->after(0, [self = shared_from_this()](Core&) { self->complete(true); });
  }
}

void SimInquiry::complete(bool aborted) {
  running_ = false;
  if (auto delegate = delegate_.lock()) {
    delegate->deviceInquiryComplete(shared_from_this(), bt::kSuccess, aborted);
  }
}

}  // namespace

// ---- SimStack

struct SimStack::Impl {
  std::shared_ptr<Core> core;
};

SimStack::SimStack(Executor& executor, World world) : impl_(std::make_unique<Impl>()) {
  auto core = std::make_shared<Core>(executor, std::move(world));
  impl_->core = core;
  core->poweredOn = core->world.adapter.poweredOn;
  core->authorization = core->world.adapter.authorization;
  for (const DeviceSpec& spec : core->world.devices) {
    auto address = normalizeAddress(spec.address);
    // A world built in code may hold a malformed or repeated address: such a device
    // cannot be looked up, so it is left out (world files reject both).
    if (!address || core->byAddress.count(*address)) continue;
    auto device =
        std::make_shared<SimDevice>(core, *address, std::make_shared<const DeviceSpec>(spec));
    core->byAddress.emplace(*address, device);
    core->worldDevices.push_back(std::move(device));
  }
  for (const PowerChange& change : core->world.adapter.powerChanges) {
    core->after(change.atSeconds, [on = change.on](Core& c) { c.setPoweredOn(on); });
  }
}

SimStack::~SimStack() = default;

std::optional<bool> SimStack::hostControllerPoweredOn() {
  const Core& core = *impl_->core;
  if (!core.world.adapter.controllerPresent) return std::nullopt;
  return core.poweredOn;
}

int SimStack::authorization() {
  return impl_->core->authorization;
}

std::shared_ptr<bt::PermissionPrompt> SimStack::requestPermission() {
  Core& core = *impl_->core;
  core.record("requestPermission");
  const AdapterSpec& adapter = core.world.adapter;
  // The system asks only while nothing is decided, and only once.
  if (adapter.promptAnswer && core.authorization == bt::kAuthorizationNotDetermined &&
      !core.promptAnswered) {
    core.promptAnswered = true;
    core.after(adapter.promptAnswerAfterSeconds,
               [answer = *adapter.promptAnswer](Core& c) { c.authorization = answer; });
  }
  return std::make_shared<SimPrompt>();
}

std::shared_ptr<bt::DeviceInquiry> SimStack::makeInquiry(
    std::weak_ptr<bt::InquiryDelegate> delegate) {
  Core& core = *impl_->core;
  if (!core.world.adapter.inquiryCanBeMade) return nullptr;
  return std::make_shared<SimInquiry>(impl_->core, std::move(delegate));
}

std::shared_ptr<bt::Device> SimStack::deviceWithAddressString(std::string_view address) {
  Core& core = *impl_->core;
  auto normal = normalizeAddress(address);
  if (!normal) return nullptr;
  if (auto it = core.byAddress.find(*normal); it != core.byAddress.end()) return it->second;
  auto device = std::make_shared<SimDevice>(impl_->core, *normal, nullptr);
  core.byAddress.emplace(std::move(*normal), device);
  return device;
}

std::optional<std::vector<std::shared_ptr<bt::Device>>> SimStack::pairedDevices() {
  std::vector<std::shared_ptr<bt::Device>> paired;
  for (const auto& device : impl_->core->worldDevices) {
    if (device->isPaired()) paired.push_back(device);
  }
  return paired;
}

std::optional<std::string> SimStack::localizedComputerName() {
  return impl_->core->world.adapter.computerName;
}

const std::vector<std::string>& SimStack::calls() const {
  return impl_->core->calls;
}

std::vector<std::string> SimStack::callsStartingWith(std::string_view prefix) const {
  std::vector<std::string> matching;
  for (const std::string& line : impl_->core->calls) {
    if (std::string_view(line).substr(0, prefix.size()) == prefix) matching.push_back(line);
  }
  return matching;
}

std::vector<std::vector<std::uint8_t>> SimStack::writes(std::string_view address) const {
  const auto device = impl_->core->find(address);
  return device ? device->writes() : std::vector<Bytes>{};
}

void SimStack::setPoweredOn(bool on) {
  impl_->core->setPoweredOn(on);
}

void SimStack::setAuthorization(int value) {
  impl_->core->authorization = value;
}

void SimStack::phoneSends(std::string_view address, std::vector<std::uint8_t> bytes) {
  const auto device = impl_->core->find(address);
  if (!device) return;
  if (auto channel = device->openChannel()) {
    impl_->core->after(0, [channel, bytes = std::move(bytes)](Core&) { channel->deliver(bytes); });
  }
}

void SimStack::phoneClosesChannel(std::string_view address) {
  const auto device = impl_->core->find(address);
  if (!device) return;
  if (auto channel = device->openChannel()) channel->closeFromPhone(*impl_->core);
}

bool SimStack::isPaired(std::string_view address) const {
  const auto device = impl_->core->find(address);
  return device && device->isPaired();
}

}  // namespace trelmo::sim
