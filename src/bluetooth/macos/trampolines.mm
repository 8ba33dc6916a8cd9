#import "bluetooth/macos/trampolines.h"

#include <utility>

using trelmo::macos::ChannelRelay;
using trelmo::macos::DeviceFactory;
using trelmo::macos::DeviceWrapper;
using trelmo::macos::Handle;
using trelmo::macos::InquiryRelay;
using trelmo::macos::QueryRelay;

namespace {

Handle handleOf(id object) {
  return (__bridge Handle)object;
}

// A factory that builds the device view when the posted callback runs; the device object
// is held strongly until then.
DeviceFactory deviceFactory(IOBluetoothDevice* device, const DeviceWrapper& wrap) {
  if (device == nil || !wrap) return {};
  return [device, wrap] { return wrap(device); };
}

}  // namespace

@implementation TRLChannelTrampoline {
  std::shared_ptr<ChannelRelay> _relay;
}

- (instancetype)initWithRelay:(std::shared_ptr<ChannelRelay>)relay {
  if ((self = [super init])) _relay = std::move(relay);
  return self;
}

- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error {
  _relay->openComplete(handleOf(rfcommChannel), error);
}

- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel
                     data:(void*)dataPointer
                   length:(size_t)dataLength {
  _relay->data(handleOf(rfcommChannel), dataPointer, dataLength);
}

- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel {
  _relay->closed(handleOf(rfcommChannel));
}

@end

@implementation TRLInquiryTrampoline {
  std::shared_ptr<InquiryRelay> _relay;
  DeviceWrapper _wrapDevice;
}

- (instancetype)initWithRelay:(std::shared_ptr<InquiryRelay>)relay
                   wrapDevice:(DeviceWrapper)wrapDevice {
  if ((self = [super init])) {
    _relay = std::move(relay);
    _wrapDevice = std::move(wrapDevice);
  }
  return self;
}

- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender
                          device:(IOBluetoothDevice*)device {
  _relay->deviceFound(handleOf(sender), deviceFactory(device, _wrapDevice));
}

- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender
                        error:(IOReturn)error
                      aborted:(BOOL)aborted {
  _relay->complete(handleOf(sender), error, aborted ? true : false);
}

@end

@implementation TRLQueryTrampoline {
  std::shared_ptr<QueryRelay> _relay;
  DeviceWrapper _wrapDevice;
}

- (instancetype)initWithExecutor:(trelmo::Executor*)executor
                         queries:(std::weak_ptr<trelmo::macos::QueryTable>)queries
                          target:(std::weak_ptr<trelmo::bt::SdpQueryTarget>)target
                      wrapDevice:(DeviceWrapper)wrapDevice {
  if ((self = [super init])) {
    // The query is known by this object's identity in the table of outstanding queries.
    _relay = std::make_shared<QueryRelay>(*executor, std::move(queries), handleOf(self),
                                          std::move(target));
    _wrapDevice = std::move(wrapDevice);
  }
  return self;
}

- (void)sdpQueryComplete:(IOBluetoothDevice*)device status:(IOReturn)status {
  _answered = YES;
  _relay->complete(deviceFactory(device, _wrapDevice), status);
}

- (void)park {
  // Main thread only, like every use of the stack.
  static NSMutableArray* parked = [NSMutableArray array];
  [parked addObject:self];
}

@end
