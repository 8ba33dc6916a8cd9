// Deliberate mistakes, one per marked line, put through the same type-check as the macOS
// sources: the check must report each of them (see typecheck.sh). Not part of any build.

#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>
#import <IOBluetooth/IOBluetooth.h>
#import <SystemConfiguration/SystemConfiguration.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bluetooth/macos/delegate_keep.h"
#import "bluetooth/macos/trampolines.h"

// A short name of ours brought to global scope, where the framework headers declare it too
// (MacTypes' `typedef Ptr* Handle`).
using trelmo::macos::Handle;  // expect-error(ABC): target of using declaration conflicts with declaration already in scope

// A delegate whose open-complete callback is misspelt: the framework would never call it.
@interface PlantedChannelDelegate : NSObject <TRLChannelCallbacks>
@end

@implementation PlantedChannelDelegate  // expect-error(ABC): method 'rfcommChannelOpenComplete:status:' in protocol 'TRLChannelCallbacks' not implemented
- (void)rfcommChannelOpenCompleted:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error {
  (void)rfcommChannel;
  (void)error;
}
- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel
                     data:(void*)dataPointer
                   length:(size_t)dataLength {
  (void)rfcommChannel;
  (void)dataPointer;
  (void)dataLength;
}
- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel {
  (void)rfcommChannel;
}
@end

@interface PlantedOwner : NSObject {
  IOBluetoothRFCOMMChannel* _channel;
}
- (void)openOn:(IOBluetoothDevice*)device;
@end

@implementation PlantedOwner
- (void)openOn:(IOBluetoothDevice*)device {
  // The out-parameter written straight into an instance variable.
  [device openRFCOMMChannelAsync:&_channel withChannelID:1 delegate:self];  // expect-error(ABC): passing address of non-local object to __autoreleasing parameter for write-back
}
@end

void plantedWrongArgumentType(IOBluetoothRFCOMMChannel* channel, const std::uint8_t* bytes) {
  // writeSync:length: takes a mutable pointer.
  [channel writeSync:bytes length:4];  // expect-error(ABC): cannot initialize a parameter of type 'void *' with an lvalue of type 'const std::uint8_t *'
}

void plantedUnknownSelector(IOBluetoothDeviceInquiry* inquiry) {
  [inquiry startInquiry];  // expect-error(ABC): no visible @interface for 'IOBluetoothDeviceInquiry' declares the selector 'startInquiry'
}

void plantedUndeclaredSelector(IOBluetoothDevice* device) {
  (void)[device respondsToSelector:@selector(rfcommChannelOpenComplet:status:)];  // expect-error(ABC): undeclared selector 'rfcommChannelOpenComplet:status:'
}

void plantedReleaseUnderArc(IOBluetoothDevice* device) {
  [device release];  // expect-error(ABC): ARC forbids explicit message send of 'release'
}

long plantedUnguardedAuthorization() {
  return CBManager.authorization;  // expect-error(B): 'authorization' is only available on macOS 10.15 or newer
}

// A keep copied into a shared pointer: the copy's end would detach the delegate that the
// original still relies on.
std::shared_ptr<trelmo::macos::DelegateKeep> plantedCopiedKeep(trelmo::macos::PlatformHooks& hooks,
                                                               const void* channel,
                                                               const void* trampoline) {
  auto keep = trelmo::macos::DelegateKeep::detachable(hooks, channel, trampoline);
  return std::make_shared<trelmo::macos::DelegateKeep>(keep);  // expect-error(ABC): call to deleted constructor of 'trelmo::macos::DelegateKeep'
}

// A Core Foundation result cast to an object without saying who owns it (__bridge_transfer,
// CFBridgingRelease).
NSString* plantedMissingBridge() {
  return (NSString*)SCDynamicStoreCopyComputerName(nullptr, nullptr);  // expect-error(ABC): requires a bridged cast
}

// Floating-point to_chars needs a newer macOS than the minimum (Apple's libc++ says so).
std::size_t plantedStandardLibraryTooNew(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);  // expect-error(BC): 'to_chars' is unavailable || call to deleted function 'to_chars'
  return static_cast<std::size_t>(result.ptr - text);
}
