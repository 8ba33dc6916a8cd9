// The Bluetooth stack over IOBluetooth (Classic host side), CoreBluetooth (authorisation
// only) and SystemConfiguration (the computer's name). Every call is made on the main
// thread; every callback is re-posted onto the main executor by the relays
// (callback_relay.h). What keeps the platform objects and their delegates alive is decided
// in plain C++ (delegate_keep.h); this file only supplies the hooks that end a reference and
// detach a delegate.

#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>
#import <IOBluetooth/IOBluetooth.h>
#import <SystemConfiguration/SystemConfiguration.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluetooth/bluetooth.h"
#include "bluetooth/macos/callback_relay.h"
#include "bluetooth/macos/delegate_keep.h"
#include "bluetooth/macos/live_objects.h"
#include "bluetooth/macos/platform_values.h"
#import "bluetooth/macos/trampolines.h"
#include "bluetooth/platform.h"

namespace trelmo::macos {
namespace {

using bt::IOReturn;

// Answered by a device view whose stack has gone (kIOReturnNotAttached): nothing was done.
constexpr IOReturn kStackGone = static_cast<IOReturn>(0xE00002D9u);

Handle handleOf(id object) {
  return (__bridge Handle)object;
}

std::optional<std::string> textOf(NSString* text) {
  if (text == nil) return std::nullopt;
  const char* utf8 = text.UTF8String;
  if (utf8 == nullptr) return std::nullopt;
  return std::string(utf8, [text lengthOfBytesUsingEncoding:NSUTF8StringEncoding]);
}

// What the views share: the executor and the tables of objects that may call back.
struct Context {
  explicit Context(Executor& ex) : executor(ex) {}
  Executor& executor;
  std::shared_ptr<ChannelTable> channels = std::make_shared<ChannelTable>();
  std::shared_ptr<InquiryTable> inquiries = std::make_shared<InquiryTable>();
  std::shared_ptr<QueryTable> queries = std::make_shared<QueryTable>();
};

// A reference a keep owns, taken from ARC: one retain that only the keep's end gives up.
Handle retainedReference(id object) {
  return (__bridge_retained Handle)object;
}

// The hooks of each kind of kept object. Stateless, and alive for the whole process.
class ChannelHooks final : public PlatformHooks {
 public:
  void release(Handle reference) override { CFRelease(reference); }
  void detachDelegate(Handle object) override {
    [(__bridge IOBluetoothRFCOMMChannel*)object setDelegate:nil];
  }
};

class InquiryHooks final : public PlatformHooks {
 public:
  void release(Handle reference) override { CFRelease(reference); }
  void detachDelegate(Handle object) override {
    ((__bridge IOBluetoothDeviceInquiry*)object).delegate = nil;
  }
};

// An SDP target cannot be detached; its keep only lets it go once answered.
class QueryHooks final : public PlatformHooks {
 public:
  void release(Handle reference) override { CFRelease(reference); }
  void detachDelegate(Handle) override {}
};

ChannelHooks channelHooks;
InquiryHooks inquiryHooks;
QueryHooks queryHooks;

std::shared_ptr<bt::Device> wrapDevice(IOBluetoothDevice* device, std::weak_ptr<Context> context);

DeviceWrapper deviceWrapper(std::weak_ptr<Context> context) {
  return [context](IOBluetoothDevice* device) { return wrapDevice(device, context); };
}

class MacServiceRecord final : public bt::ServiceRecord {
 public:
  explicit MacServiceRecord(IOBluetoothSDPServiceRecord* record) : record_(record) {}

  IOReturn getRFCOMMChannelID(std::uint8_t& channelID) const override {
    BluetoothRFCOMMChannelID found = 0;
    const IOReturn status = [record_ getRFCOMMChannelID:&found];
    if (status == kIOReturnSuccess) channelID = found;
    return status;
  }

  std::optional<std::string> getServiceName() const override {
    return textOf([record_ getServiceName]);
  }

  bool hasServiceFromArray(const std::vector<std::uint16_t>& uuid16s) const override {
    NSMutableArray* uuids = [NSMutableArray array];
    for (std::uint16_t uuid16 : uuid16s) {
      [uuids addObject:[[IOBluetoothSDPUUID alloc] initWithUUID16:uuid16]];
    }
    return [record_ hasServiceFromArray:uuids];
  }

 private:
  IOBluetoothSDPServiceRecord* record_;
};

class MacRfcommChannel final : public bt::RfcommChannel {
 public:
  explicit MacRfcommChannel(IOBluetoothRFCOMMChannel* channel) : channel_(channel) {}

  void closeChannel() override { [channel_ closeChannel]; }
  std::uint16_t getMTU() const override { return [channel_ getMTU]; }

  IOReturn writeSync(const std::uint8_t* data, std::uint16_t length) override {
    // The framework takes a mutable pointer but only reads the bytes.
    return [channel_ writeSync:const_cast<std::uint8_t*>(data) length:length];
  }

 private:
  IOBluetoothRFCOMMChannel* channel_;
};

class MacDeviceInquiry final : public bt::DeviceInquiry {
 public:
  explicit MacDeviceInquiry(IOBluetoothDeviceInquiry* inquiry) : inquiry_(inquiry) {}

  // Recent systems do not honour the length; the bridge's scan deadline ends the scan.
  void setInquiryLength(std::uint8_t seconds) override { inquiry_.inquiryLength = seconds; }
  void setUpdateNewDeviceNames(bool update) override {
    inquiry_.updateNewDeviceNames = update ? YES : NO;
  }
  IOReturn start() override { return [inquiry_ start]; }
  void stop() override { [inquiry_ stop]; }

 private:
  IOBluetoothDeviceInquiry* inquiry_;
};

class MacDevice final : public bt::Device {
 public:
  MacDevice(IOBluetoothDevice* device, std::weak_ptr<Context> context)
      : device_(device), context_(std::move(context)) {}

  std::optional<std::string> addressString() const override {
    return textOf(device_.addressString);
  }
  std::optional<std::string> name() const override { return textOf(device_.name); }
  std::uint32_t classOfDevice() const override { return device_.classOfDevice; }
  bool isPaired() const override { return [device_ isPaired]; }
  bool isConnected() const override { return [device_ isConnected]; }
  IOReturn openConnection() override { return [device_ openConnection]; }
  void closeConnection() override { [device_ closeConnection]; }

  IOReturn performSDPQuery(std::weak_ptr<bt::SdpQueryTarget> target) override {
    auto context = context_.lock();
    if (!context) return kStackGone;
    TRLQueryTrampoline* trampoline =
        [[TRLQueryTrampoline alloc] initWithExecutor:&context->executor
                                             queries:context->queries
                                              target:std::move(target)
                                          wrapDevice:deviceWrapper(context_)];
    // Registered before the call: the answer may come before it returns.
    const Handle query = handleOf(trampoline);
    context->queries->add(
        query, DelegateKeep::undetachable(queryHooks, retainedReference(trampoline)), {});
    const IOReturn status = [device_ performSDPQuery:trampoline];
    if (status != kIOReturnSuccess) context->queries->forgetUnstarted(query);
    return status;
  }

  std::optional<std::vector<std::shared_ptr<bt::ServiceRecord>>> services() const override {
    NSArray* records = device_.services;
    if (records == nil) return std::nullopt;
    std::vector<std::shared_ptr<bt::ServiceRecord>> out;
    out.reserve(records.count);
    for (NSUInteger i = 0; i < records.count; ++i) {
      id element = [records objectAtIndex:i];
      // A list holding anything but service records counts as empty.
      if (![element isKindOfClass:[IOBluetoothSDPServiceRecord class]]) return decltype(out){};
      out.push_back(std::make_shared<MacServiceRecord>(element));
    }
    return out;
  }

  IOReturn openRFCOMMChannelAsync(std::shared_ptr<bt::RfcommChannel>& channel,
                                  std::uint8_t channelID,
                                  std::weak_ptr<bt::RfcommChannelDelegate> delegate) override {
    auto context = context_.lock();
    if (!context) return kStackGone;
    TRLChannelTrampoline* trampoline = [[TRLChannelTrampoline alloc]
        initWithRelay:std::make_shared<ChannelRelay>(context->executor, context->channels,
                                                     std::move(delegate))];
    // On success the channel comes back already retained, to be released by us (it may be a
    // channel that already exists, retained once more). ARC takes the out-parameter as
    // autoreleasing and would add a retain of its own that nobody ends, so the pointer is
    // received into an autoreleasing variable, which ARC neither retains nor releases, and
    // the channel's keep takes the framework's reference over.
    IOBluetoothRFCOMMChannel* __autoreleasing returned = nil;
    const IOReturn status = [device_ openRFCOMMChannelAsync:&returned
                                              withChannelID:channelID
                                                   delegate:trampoline];
    if (returned == nil) {
      channel = nullptr;
      return status;
    }
    IOBluetoothRFCOMMChannel* opened = returned;
    // The channel is promised only on success. One handed out anyway is kept too (the
    // platform may still report on it), with a reference of our own: whether it came
    // retained is not said.
    const Handle reference =
        status == kIOReturnSuccess ? (__bridge Handle)returned : retainedReference(opened);
    const Handle handle = handleOf(opened);
    context->channels->add(
        handle, DelegateKeep::detachable(channelHooks, reference, retainedReference(trampoline)),
        [opened] { return std::make_shared<MacRfcommChannel>(opened); });
    channel = context->channels->viewFor(handle);
    return status;
  }

  bool respondsToRemove() const override {
    return [device_ respondsToSelector:sel_registerName("remove")];
  }

  void remove() override {
    SEL removeSelector = sel_registerName("remove");
    if (![device_ respondsToSelector:removeSelector]) return;
    // Undocumented, and it returns no object: sent through a function pointer of the
    // exact type so that ARC does not retain or release a result that is not an object
    // (performSelector: would).
    using RemoveFunction = void (*)(id, SEL);
    reinterpret_cast<RemoveFunction>(objc_msgSend)(device_, removeSelector);
  }

 private:
  IOBluetoothDevice* device_;
  std::weak_ptr<Context> context_;
};

std::shared_ptr<bt::Device> wrapDevice(IOBluetoothDevice* device, std::weak_ptr<Context> context) {
  if (device == nil) return nullptr;
  return std::make_shared<MacDevice>(device, std::move(context));
}

class MacPermissionPrompt final : public bt::PermissionPrompt {
 public:
  explicit MacPermissionPrompt(CBCentralManager* manager) : manager_(manager) {}

 private:
  // Only held: the system's prompt belongs to this manager while it lives.
  [[maybe_unused]] CBCentralManager* manager_;
};

class MacBluetoothStack final : public bt::BluetoothStack {
 public:
  explicit MacBluetoothStack(Executor& executor) : context_(std::make_shared<Context>(executor)) {}

  std::optional<bool> hostControllerPoweredOn() override {
    IOBluetoothHostController* controller = [IOBluetoothHostController defaultController];
    if (controller == nil) return poweredOnFrom(false, 0);
    return poweredOnFrom(true, static_cast<std::uint32_t>(controller.powerState));
  }

  int authorization() override {
    // The class property exists from macOS 10.15 on; before it there is no per-app
    // permission. Asked of the class itself rather than with @available, which needs a
    // helper from the compiler's runtime library at link time.
    if ([CBManager respondsToSelector:@selector(authorization)]) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunguarded-availability-new"
      return authorizationFrom(true, static_cast<long>(CBManager.authorization));
#pragma clang diagnostic pop
    }
    return authorizationFrom(false, 0);
  }

  std::shared_ptr<bt::PermissionPrompt> requestPermission() override {
    // Creating the manager is what makes the system ask; it needs no delegate or queue.
    CBCentralManager* manager = [[CBCentralManager alloc] initWithDelegate:nil queue:nil];
    return std::make_shared<MacPermissionPrompt>(manager);
  }

  std::shared_ptr<bt::DeviceInquiry> makeInquiry(
      std::weak_ptr<bt::InquiryDelegate> delegate) override {
    TRLInquiryTrampoline* trampoline = [[TRLInquiryTrampoline alloc]
        initWithRelay:std::make_shared<InquiryRelay>(context_->executor, context_->inquiries,
                                                     std::move(delegate))
           wrapDevice:deviceWrapper(context_)];
    IOBluetoothDeviceInquiry* inquiry =
        [[IOBluetoothDeviceInquiry alloc] initWithDelegate:trampoline];
    if (inquiry == nil) return nullptr;
    // Kept until it reports completion, even when the bridge lets it go after stop: the
    // completion of a stopped inquiry still ends the scan.
    const Handle handle = handleOf(inquiry);
    context_->inquiries->add(handle,
                             DelegateKeep::detachable(inquiryHooks, retainedReference(inquiry),
                                                      retainedReference(trampoline)),
                             [inquiry] { return std::make_shared<MacDeviceInquiry>(inquiry); });
    return context_->inquiries->viewFor(handle);
  }

  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    NSString* text = [[NSString alloc] initWithBytes:address.data()
                                              length:address.size()
                                            encoding:NSUTF8StringEncoding];
    if (text == nil) return nullptr;
    return wrapDevice([IOBluetoothDevice deviceWithAddressString:text], context_);
  }

  std::optional<std::vector<std::shared_ptr<bt::Device>>> pairedDevices() override {
    NSArray* devices = [IOBluetoothDevice pairedDevices];
    if (devices == nil) return std::nullopt;
    std::vector<std::shared_ptr<bt::Device>> out;
    out.reserve(devices.count);
    for (NSUInteger i = 0; i < devices.count; ++i) {
      id element = [devices objectAtIndex:i];
      // Elements of another kind are passed on as null; the bridge skips them.
      out.push_back([element isKindOfClass:[IOBluetoothDevice class]]
                        ? wrapDevice(element, context_)
                        : nullptr);
    }
    return out;
  }

  // The computer name from the Sharing settings, read from the local configuration store:
  // it never waits for the network (NSHost's name lookups can hold the main thread for
  // seconds when the network is unreachable).
  std::optional<std::string> localizedComputerName() override {
    return textOf(CFBridgingRelease(SCDynamicStoreCopyComputerName(nullptr, nullptr)));
  }

  std::string_view backendName() const override { return "macos"; }

 private:
  std::shared_ptr<Context> context_;
};

}  // namespace
}  // namespace trelmo::macos

namespace trelmo {

std::unique_ptr<bt::BluetoothStack> makePlatformStack(std::string_view name, Executor& executor) {
  if (name != "macos") return nullptr;
  return std::make_unique<macos::MacBluetoothStack>(executor);
}

std::string_view defaultStackName() {
  return "macos";
}

}  // namespace trelmo
