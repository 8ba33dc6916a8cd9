// Objective-C delegates of the macOS backend: thin trampolines that hand each platform
// callback, translated, to a plain C++ relay (callback_relay.h). They hold no state of
// their own. IOBluetooth does not retain them: the stack's live-object tables do, for as
// long as the platform may call them, and detach them before letting go (delegate_keep.h).
//
// Everything of ours is named inside namespaces: the framework headers fill the global
// namespace with short names (MacTypes' Handle, Size, Duration, Point, ...).
#pragma once

#import <Foundation/Foundation.h>
#import <IOBluetooth/IOBluetooth.h>

#include <functional>
#include <memory>

#include "bluetooth/macos/callback_relay.h"

// The framework declares its delegate methods optional, so a misspelt implementation
// would compile and silently never be called. These protocols list every callback we rely
// on as required: a misspelling is then a compile error (-Wprotocol).
@protocol TRLChannelCallbacks <IOBluetoothRFCOMMChannelDelegate>
@required
- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error;
- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel
                     data:(void*)dataPointer
                   length:(size_t)dataLength;
- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel;
@end

@protocol TRLInquiryCallbacks <IOBluetoothDeviceInquiryDelegate>
@required
- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender
                          device:(IOBluetoothDevice*)device;
- (void)deviceInquiryDeviceNameUpdated:(IOBluetoothDeviceInquiry*)sender
                                device:(IOBluetoothDevice*)device
                      devicesRemaining:(uint32_t)devicesRemaining;
- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender
                        error:(IOReturn)error
                      aborted:(BOOL)aborted;
@end

// performSDPQuery: calls its target by this selector (the framework has no formal protocol).
@protocol TRLQueryCallbacks <NSObject>
@required
- (void)sdpQueryComplete:(IOBluetoothDevice*)device status:(IOReturn)status;
@end

namespace trelmo::macos {
// Our view of a device named in a callback (null for nil).
using DeviceWrapper = std::function<std::shared_ptr<bt::Device>(IOBluetoothDevice*)>;
}  // namespace trelmo::macos

// The delegate of one RFCOMM channel request.
@interface TRLChannelTrampoline : NSObject <TRLChannelCallbacks>
- (instancetype)initWithRelay:(std::shared_ptr<trelmo::macos::ChannelRelay>)relay;
@end

// The delegate of one device inquiry.
@interface TRLInquiryTrampoline : NSObject <TRLInquiryCallbacks>
- (instancetype)initWithRelay:(std::shared_ptr<trelmo::macos::InquiryRelay>)relay
                   wrapDevice:(trelmo::macos::DeviceWrapper)wrapDevice;
@end

// The target of one SDP query. It cannot be detached from the platform, so the stack keeps
// it until its answer has come (DelegateKeep::undetachable).
@interface TRLQueryTrampoline : NSObject <TRLQueryCallbacks>
- (instancetype)initWithExecutor:(trelmo::Executor*)executor
                         queries:(std::weak_ptr<trelmo::macos::QueryTable>)queries
                          target:(std::weak_ptr<trelmo::bt::SdpQueryTarget>)target
                      wrapDevice:(trelmo::macos::DeviceWrapper)wrapDevice;
@end
