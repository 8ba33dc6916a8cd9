#include "bluetooth/bluez/bluez_stack.h"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth/bluez/address.h"
#include "bluetooth/bluez/rfcomm_channel.h"
#include "bluetooth/bluez/sdp_records.h"
#include "bluetooth/bluez/service_record.h"
#include "bluetooth/bluez/statuses.h"

namespace trelmo::bluez {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr std::string_view kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Signals from org.bluez: objects come and go (emitted on "/"), their properties change
// (under /org/bluez), and org.bluez itself starts or stops. Matched without a sender:
// sd-bus cannot match a well-known name on its side, so the paths say whose they are.
constexpr const char* kObjectsMatch =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'";
constexpr const char* kPropertiesMatch =
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez'";
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.bluez'";
constexpr std::string_view kBluezPathPrefix = "/org/bluez/";

// The one call made while the main thread waits, before `ready`: a local daemon answers
// at once, and a bus that does not answer within this counts as no org.bluez.
constexpr std::chrono::microseconds kStartupReplyLimit = 2s;
// Every other call is asynchronous; its answer is awaited this long.
constexpr std::chrono::microseconds kCallReplyLimit = 25s;

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// The properties of an adapter or a device that the stack reads, as plain values: read on
// the bus's thread, used on the main thread.
struct Values {
  std::optional<bool> powered;
  std::optional<std::string> alias;
  std::optional<std::string> address;
  std::optional<std::string> name;
  std::optional<std::uint32_t> deviceClass;
  std::optional<bool> paired;
  std::optional<bool> connected;
  bool rssi = false;  // a fresh signal strength: the device was heard just now
};

template <typename T>
std::optional<T> valueOf(const Properties& properties, const char* key) {
  const auto it = properties.find(key);
  if (it == properties.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

Values readValues(const Properties& properties) {
  return Values{.powered = valueOf<bool>(properties, "Powered"),
                .alias = valueOf<std::string>(properties, "Alias"),
                .address = valueOf<std::string>(properties, "Address"),
                .name = valueOf<std::string>(properties, "Name"),
                .deviceClass = valueOf<std::uint32_t>(properties, "Class"),
                .paired = valueOf<bool>(properties, "Paired"),
                .connected = valueOf<bool>(properties, "Connected"),
                .rssi = properties.count("RSSI") > 0};
}

// One change of org.bluez's objects.
struct Change {
  enum class Kind { appeared, changed, gone };
  Kind kind = Kind::changed;
  std::string path;
  bool adapter = false;  // else a device
  Values values;
};

bool isBluezPath(std::string_view path) {
  return path.substr(0, kBluezPathPrefix.size()) == kBluezPathPrefix;
}

void collectChanges(const std::string& path, const Interfaces& interfaces, Change::Kind kind,
                    std::vector<Change>& out) {
  if (!isBluezPath(path)) return;
  for (const auto& [name, properties] : interfaces) {
    if (name != kAdapterInterface && name != kDeviceInterface) continue;
    out.push_back(Change{.kind = kind,
                         .path = path,
                         .adapter = name == kAdapterInterface,
                         .values = readValues(properties)});
  }
}

struct AdapterState {
  bool powered = false;
  std::optional<std::string> alias;
};

struct DeviceState {
  std::string path;  // empty while org.bluez has no object for it
  std::optional<std::string> name;
  std::uint32_t deviceClass = 0;
  bool paired = false;
  bool connected = false;
};

class BluezDevice;
class BluezInquiry;

}  // namespace

// The stack's state, on the main thread, and its bus. Devices, inquiries and the bus's
// thread hold it weakly.
struct BluezStack::Core : std::enable_shared_from_this<Core> {
  Core(Executor& e, std::shared_ptr<RadioSockets> s) : executor(e), sockets(std::move(s)) {}
  ~Core();

  void connectBus();
  void apply(const Change& change);
  void ownerChanged(bool present);
  // Calls `method` of `interface` on org.bluez's object `path` without waiting; `done`
  // gets the error's name ("" on success) on the main thread, unless the stack has gone.
  void call(const std::string& path, const char* interface, const char* method,
            const std::function<void(sdbus::MethodCall&)>& arguments,
            std::function<void(const std::string& error)> done);
  // Runs `work` on a worker thread; what it answers runs afterwards on the main thread.
  void runOnWorker(std::function<std::function<void()>()> work);

  const std::string* adapterPath() const {
    return adapters.empty() ? nullptr : &adapters.begin()->first;
  }
  const AdapterState* adapter() const {
    return adapters.empty() ? nullptr : &adapters.begin()->second;
  }
  DeviceState& deviceState(const std::string& address) { return devices[address]; }
  std::shared_ptr<BluezDevice> deviceObject(const std::string& address);

  Executor& executor;
  std::shared_ptr<RadioSockets> sockets;
  std::unique_ptr<sdbus::IConnection> bus;
  std::vector<sdbus::Slot> matches;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;  // by object path
  bool accessDenied = false;
  // By object path; the first in order ("hci0" before "hci1") is the one used.
  std::map<std::string, AdapterState> adapters;
  // By BlueZ's form of the address; a device's state outlives its object on the bus.
  std::map<std::string, DeviceState> devices;
  std::map<std::string, std::string> addressOfPath;
  // One object per address, so that the bridge's identity checks hold.
  std::map<std::string, std::shared_ptr<BluezDevice>> deviceObjects;
  std::weak_ptr<BluezInquiry> inquiry;  // the one that runs
  std::map<std::uint64_t, std::thread> workers;
  std::uint64_t nextWorker = 0;
};

namespace {

using Core = BluezStack::Core;

class BluezInquiry final : public bt::DeviceInquiry,
                           public std::enable_shared_from_this<BluezInquiry> {
 public:
  BluezInquiry(std::weak_ptr<Core> core, std::weak_ptr<bt::InquiryDelegate> delegate)
      : core_(std::move(core)), delegate_(std::move(delegate)) {}

  void setInquiryLength(std::uint8_t seconds) override { lengthSeconds_ = seconds; }
  void setUpdateNewDeviceNames(bool update) override { updateNames_ = update; }

  bt::IOReturn start() override {
    const std::shared_ptr<Core> core = core_.lock();
    if (!core || state_ != State::idle) return kIOReturnNotReady;
    const std::string* adapterPath = core->adapterPath();
    if (!adapterPath || !core->adapter()->powered) return kIOReturnNotReady;
    state_ = State::running;
    core->inquiry = weak_from_this();
    const std::string path = *adapterPath;
    const std::weak_ptr<BluezInquiry> weak = weak_from_this();
    // Classic devices only. The filter goes first: the adapter keeps it for this client,
    // and StartDiscovery applies it.
    core->call(
        path, kAdapterInterface, "SetDiscoveryFilter",
        [](sdbus::MethodCall& call) {
          call << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant("bredr")}};
        },
        [weak, path](const std::string&) {
          const auto self = weak.lock();
          const auto core = self ? self->core_.lock() : nullptr;
          if (!core || self->state_ != State::running) return;
          core->call(path, kAdapterInterface, "StartDiscovery", {},
                     [weak](const std::string& error) {
                       if (error.empty()) return;
                       if (const auto self = weak.lock()) self->end(kIOReturnError, false);
                     });
        });
    // BlueZ searches until told to stop: the length is our own timer's.
    core->executor.postDelayed(std::chrono::seconds(lengthSeconds_), [weak] {
      const auto self = weak.lock();
      if (!self || self->state_ != State::running) return;
      self->stopDiscovery();
      self->end(bt::kSuccess, false);
    });
    return bt::kSuccess;
  }

  void stop() override {
    if (state_ != State::running) return;
    stopDiscovery();
    state_ = State::ended;
    const auto core = core_.lock();
    if (!core) return;
    core->executor.post([self = shared_from_this()] {
      if (const auto delegate = self->delegate_.lock())
        delegate->deviceInquiryComplete(self, bt::kSuccess, /*aborted=*/true);
    });
  }

  // A device was heard (it appeared, or its signal strength or name changed) while the
  // inquiry runs: found the first time, a name update afterwards when the name is new.
  void deviceHeard(const std::shared_ptr<bt::Device>& device, const std::string& address,
                   bool nameChanged) {
    if (state_ != State::running) return;
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    if (reported_.insert(address).second) {
      delegate->deviceInquiryDeviceFound(shared_from_this(), device);
    } else if (nameChanged && updateNames_) {
      delegate->deviceInquiryDeviceNameUpdated(shared_from_this(), device, 0);
    }
  }

  // The adapter went off or away: the inquiry ends with an error.
  void adapterLost() { end(kIOReturnNotReady, false); }

 private:
  enum class State { idle, running, ended };

  void stopDiscovery() {
    const auto core = core_.lock();
    const std::string* path = core ? core->adapterPath() : nullptr;
    if (path) core->call(*path, kAdapterInterface, "StopDiscovery", {}, {});
  }

  void end(bt::IOReturn status, bool aborted) {
    if (state_ != State::running) return;
    state_ = State::ended;
    if (const auto delegate = delegate_.lock())
      delegate->deviceInquiryComplete(shared_from_this(), status, aborted);
  }

  std::weak_ptr<Core> core_;
  std::weak_ptr<bt::InquiryDelegate> delegate_;
  std::uint8_t lengthSeconds_ = 10;
  bool updateNames_ = false;
  State state_ = State::idle;
  std::set<std::string> reported_;  // addresses already reported as found
};

class BluezDevice final : public bt::Device, public std::enable_shared_from_this<BluezDevice> {
 public:
  BluezDevice(std::weak_ptr<Core> core, std::string address)
      : core_(std::move(core)), address_(std::move(address)), hostAddress_(hostAddress(address_)) {}
  ~BluezDevice() override { closePage(); }

  std::optional<std::string> addressString() const override { return hostAddress_; }
  std::optional<std::string> name() const override {
    const DeviceState* s = state();
    return s ? s->name : std::nullopt;
  }
  std::uint32_t classOfDevice() const override {
    const DeviceState* s = state();
    return s ? s->deviceClass : 0;
  }
  bool isPaired() const override {
    const DeviceState* s = state();
    return s && s->paired;
  }
  bool isConnected() const override {
    const DeviceState* s = state();
    return pageFd_ >= 0 || (s && s->connected);
  }

  bt::IOReturn openConnection() override {
    const auto core = core_.lock();
    if (!core || !core->adapter()) return kIOReturnNotReady;
    const RadioSockets::Opened page = core->sockets->page(address_);
    if (page.fd < 0) return page.error ? statusFromErrno(page.error) : kIOReturnError;
    closePage();
    pageFd_ = page.fd;
    return bt::kSuccess;
  }

  void closeConnection() override {
    closePage();
    // Another profile (audio) may hold the link too: closing the baseband closes it all,
    // as on other platforms.
    const auto core = core_.lock();
    const DeviceState* s = state();
    if (core && s && s->connected && !s->path.empty())
      core->call(s->path, kDeviceInterface, "Disconnect", {}, {});
  }

  bt::IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override {
    const auto core = core_.lock();
    // Without a controller there is nobody to ask.
    if (!core || !core->adapter()) return kIOReturnNotReady;
    core->runOnWorker([sockets = core->sockets, address = address_, weak = weak_from_this(),
                       target = std::move(target)]() -> std::function<void()> {
      RadioSockets::SdpAnswer answer = sockets->querySdp(address);
      return [weak, target, answer = std::move(answer)] {
        const auto self = weak.lock();
        if (!self) return;
        std::vector<std::shared_ptr<bt::ServiceRecord>> records;
        for (const auto& bytes : answer.records) {
          if (std::optional<SdpRecordValues> values = readSdpRecord(bytes))
            records.push_back(makeServiceRecord(std::move(*values)));
        }
        if (answer.error == 0) self->services_ = std::move(records);
        const bt::IOReturn status = answer.error ? statusFromErrno(answer.error) : bt::kSuccess;
        if (const auto t = target.lock()) t->sdpQueryComplete(self, status);
      };
    });
    return bt::kSuccess;
  }

  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services() const override {
    return services_;
  }

  bt::IOReturn openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                      std::uint8_t channelID,
                                      std::weak_ptr<bt::RfcommChannelDelegate> delegate) override {
    const auto core = core_.lock();
    if (!core) return kIOReturnNotReady;
    const RadioSockets::Opened opened = core->sockets->connectRfcomm(address_, channelID);
    if (opened.fd < 0) return opened.error ? statusFromErrno(opened.error) : kIOReturnError;
    channel =
        RfcommSocketChannel::start(core->executor, core->sockets, opened.fd, std::move(delegate));
    return bt::kSuccess;
  }

  bool respondsToRemove() const override { return true; }

  void remove() override {
    const auto core = core_.lock();
    if (!core) return;
    DeviceState& s = core->deviceState(address_);
    const std::string* adapterPath = core->adapterPath();
    if (!adapterPath) return;
    const std::string path = s.path.empty() ? devicePath(*adapterPath, address_) : s.path;
    // Taken as done at once, as on other platforms; an org.bluez that refuses puts the
    // pairing back.
    const bool wasPaired = s.paired;
    s.paired = false;
    core->call(
        *adapterPath, kAdapterInterface, "RemoveDevice",
        [path](sdbus::MethodCall& call) { call << sdbus::ObjectPath(path); },
        [weakCore = core_, address = address_, wasPaired](const std::string& error) {
          const auto core = weakCore.lock();
          if (core && !error.empty()) core->deviceState(address).paired = wasPaired;
        });
  }

 private:
  const DeviceState* state() const {
    const auto core = core_.lock();
    if (!core) return nullptr;
    const auto it = core->devices.find(address_);
    return it == core->devices.end() ? nullptr : &it->second;
  }

  void closePage() {
    if (pageFd_ >= 0) ::close(pageFd_);
    pageFd_ = -1;
  }

  std::weak_ptr<Core> core_;
  const std::string address_;      // BlueZ's form
  const std::string hostAddress_;  // the hosts' form
  int pageFd_ = -1;                // the page's socket: the link while it is open
  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services_;
};

}  // namespace

BluezStack::Core::~Core() {
  // The bus's thread goes first: nothing may call into what follows.
  if (bus) bus->leaveEventLoop();
  for (auto& [id, worker] : workers) worker.join();
}

std::shared_ptr<BluezDevice> BluezStack::Core::deviceObject(const std::string& address) {
  std::shared_ptr<BluezDevice>& device = deviceObjects[address];
  if (!device) device = std::make_shared<BluezDevice>(weak_from_this(), address);
  return device;
}

void BluezStack::Core::connectBus() {
  try {
    bus = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error&) {
    return;  // no system bus: no controller
  }
  const std::weak_ptr<Core> weak = weak_from_this();
  Executor& exec = executor;
  const auto post = [weak, &exec](std::vector<Change> changes) {
    if (changes.empty()) return;
    exec.post([weak, changes = std::move(changes)] {
      if (const auto core = weak.lock())
        for (const Change& change : changes) core->apply(change);
    });
  };
  // Matched before the objects are read, so that nothing between the two is missed.
  matches.push_back(bus->addMatch(kObjectsMatch, [post](sdbus::Message& message) {
    std::vector<Change> changes;
    sdbus::ObjectPath path;
    if (message.getMemberName() == "InterfacesAdded") {
      Interfaces interfaces;
      message >> path >> interfaces;
      collectChanges(path, interfaces, Change::Kind::appeared, changes);
    } else if (message.getMemberName() == "InterfacesRemoved") {
      std::vector<std::string> names;
      message >> path >> names;
      Interfaces interfaces;
      for (const std::string& name : names) interfaces[name];
      collectChanges(path, interfaces, Change::Kind::gone, changes);
    }
    post(std::move(changes));
  }));
  matches.push_back(bus->addMatch(kPropertiesMatch, [post](sdbus::Message& message) {
    std::string interface;
    Properties changed;
    message >> interface >> changed;
    std::vector<Change> changes;
    collectChanges(message.getPath(), Interfaces{{interface, changed}}, Change::Kind::changed,
                   changes);
    post(std::move(changes));
  }));
  matches.push_back(bus->addMatch(kOwnerMatch, [weak, &exec](sdbus::Message& message) {
    std::string name, oldOwner, newOwner;
    message >> name >> oldOwner >> newOwner;
    exec.post([weak, present = !newOwner.empty()] {
      if (const auto core = weak.lock()) core->ownerChanged(present);
    });
  }));

  try {
    auto root = sdbus::createProxy(*bus, kService, "/");
    auto call = root->createMethodCall(kObjectManagerInterface, "GetManagedObjects");
    sdbus::MethodReply reply = root->callMethod(call, kStartupReplyLimit.count());
    ManagedObjects objects;
    reply >> objects;
    std::vector<Change> changes;
    for (const auto& [path, interfaces] : objects)
      collectChanges(path, interfaces, Change::Kind::appeared, changes);
    for (const Change& change : changes) apply(change);
  } catch (const sdbus::Error& error) {
    // No org.bluez (not installed, not running, not answering): no controller.
    accessDenied = error.getName() == kAccessDenied;
  }
  bus->enterEventLoopAsync();
}

void BluezStack::Core::apply(const Change& change) {
  const auto running = inquiry.lock();
  if (change.adapter) {
    const bool ours = adapterPath() && *adapterPath() == change.path;
    if (change.kind == Change::Kind::gone) {
      adapters.erase(change.path);
      if (ours && running) running->adapterLost();
      return;
    }
    AdapterState& adapter = adapters[change.path];
    if (change.values.powered) adapter.powered = *change.values.powered;
    if (change.values.alias) adapter.alias = change.values.alias;
    if (ours && !adapter.powered && running) running->adapterLost();
    return;
  }

  std::string address;
  if (change.values.address) {
    address = bluezAddress(*change.values.address).value_or(*change.values.address);
    addressOfPath[change.path] = address;
  } else if (const auto it = addressOfPath.find(change.path); it != addressOfPath.end()) {
    address = it->second;
  } else {
    return;  // a change of a device never seen whole
  }
  DeviceState& device = deviceState(address);
  if (change.kind == Change::Kind::gone) {
    // Removed: its pairing is gone with it. Its name is still worth knowing.
    device.path.clear();
    device.paired = false;
    device.connected = false;
    addressOfPath.erase(change.path);
    return;
  }
  device.path = change.path;
  const bool nameChanged = change.values.name && change.values.name != device.name;
  if (change.values.name) device.name = change.values.name;
  if (change.values.deviceClass) device.deviceClass = *change.values.deviceClass;
  if (change.values.paired) device.paired = *change.values.paired;
  if (change.values.connected) device.connected = *change.values.connected;
  // Known devices are not announced again during a search: a new signal strength or name
  // is how BlueZ says it heard one.
  const bool heard = change.kind == Change::Kind::appeared || change.values.rssi || nameChanged;
  if (running && heard) running->deviceHeard(deviceObject(address), address, nameChanged);
}

void BluezStack::Core::ownerChanged(bool present) {
  if (present) {
    // org.bluez (re)started: its objects are read again, without waiting.
    call("/", kObjectManagerInterface, "GetManagedObjects", {}, {});
    return;
  }
  // org.bluez stopped: its adapters and devices are gone with it.
  if (const auto running = inquiry.lock(); running && adapterPath()) running->adapterLost();
  adapters.clear();
  for (auto& [address, device] : devices) {
    device.path.clear();
    device.connected = false;
  }
  addressOfPath.clear();
}

void BluezStack::Core::call(const std::string& path, const char* interface, const char* method,
                            const std::function<void(sdbus::MethodCall&)>& arguments,
                            std::function<void(const std::string& error)> done) {
  const auto fail = [this, &done](std::string error) {
    if (done) executor.post([done, error = std::move(error)] { done(error); });
  };
  if (!bus) return fail("no bus");
  try {
    std::unique_ptr<sdbus::IProxy>& proxy = proxies[path];
    if (!proxy) proxy = sdbus::createProxy(*bus, kService, path);
    sdbus::MethodCall message = proxy->createMethodCall(interface, method);
    if (arguments) arguments(message);
    Executor& exec = executor;
    proxy->callMethod(
        message,
        [weak = weak_from_this(), &exec, done = std::move(done)](sdbus::MethodReply& reply,
                                                                 const sdbus::Error* error) {
          std::optional<std::vector<Change>> objects;
          // The one call whose answer is read: GetManagedObjects after a restart.
          if (!error && !reply.isEmpty()) {
            try {
              std::string type;
              std::string contents;
              reply.peekType(type, contents);
              if (type == "a" && contents == "{oa{sa{sv}}}") {
                ManagedObjects managed;
                reply >> managed;
                objects.emplace();
                for (const auto& [p, interfaces] : managed)
                  collectChanges(p, interfaces, Change::Kind::appeared, *objects);
              }
            } catch (const sdbus::Error&) {
            }
          }
          exec.post([weak, done, objects = std::move(objects),
                     name = error ? error->getName() : std::string()] {
            const auto core = weak.lock();
            if (!core) return;
            if (objects)
              for (const Change& change : *objects) core->apply(change);
            if (done) done(name);
          });
        },
        kCallReplyLimit.count());
  } catch (const sdbus::Error& error) {
    fail(error.getName());
  }
}

void BluezStack::Core::runOnWorker(std::function<std::function<void()>()> work) {
  const std::uint64_t id = nextWorker++;
  Executor& exec = executor;
  workers.emplace(id, std::thread([weak = weak_from_this(), &exec, id, work = std::move(work)] {
                    std::function<void()> then = work();
                    exec.post([weak, id, then = std::move(then)] {
                      const auto core = weak.lock();
                      if (!core) return;
                      // The thread has nothing left to do but end.
                      if (const auto it = core->workers.find(id); it != core->workers.end()) {
                        it->second.join();
                        core->workers.erase(it);
                      }
                      then();
                    });
                  }));
}

BluezStack::BluezStack(Executor& executor, std::shared_ptr<RadioSockets> sockets)
    : core_(std::make_shared<Core>(executor, std::move(sockets))) {
  core_->connectBus();
}

BluezStack::~BluezStack() = default;

std::optional<bool> BluezStack::hostControllerPoweredOn() {
  const AdapterState* adapter = core_->adapter();
  if (!adapter) return std::nullopt;
  return adapter->powered;
}

int BluezStack::authorization() {
  return core_->accessDenied ? bt::kAuthorizationDenied : bt::kAuthorizationAllowed;
}

std::shared_ptr<bt::PermissionPrompt> BluezStack::requestPermission() {
  // Linux asks nobody: access to org.bluez is the system's D-Bus policy.
  return std::make_shared<bt::PermissionPrompt>();
}

std::shared_ptr<bt::DeviceInquiry> BluezStack::makeInquiry(
    std::weak_ptr<bt::InquiryDelegate> delegate) {
  return std::make_shared<BluezInquiry>(core_, std::move(delegate));
}

std::shared_ptr<bt::Device> BluezStack::deviceWithAddressString(std::string_view address) {
  const std::optional<std::string> bluez = bluezAddress(address);
  if (!bluez) return nullptr;
  return core_->deviceObject(*bluez);
}

std::optional<std::vector<std::shared_ptr<bt::Device>>> BluezStack::pairedDevices() {
  if (!core_->adapter()) return std::nullopt;
  std::vector<std::shared_ptr<bt::Device>> paired;
  for (const auto& [address, device] : core_->devices)
    if (device.paired) paired.push_back(core_->deviceObject(address));
  return paired;
}

std::optional<std::string> BluezStack::localizedComputerName() {
  if (const AdapterState* adapter = core_->adapter(); adapter && adapter->alias)
    return adapter->alias;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return std::nullopt;
  return std::string(name);
}

}  // namespace trelmo::bluez
