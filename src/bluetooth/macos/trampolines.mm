#import "bluetooth/macos/trampolines.h"

#include <utility>

// No using-declarations at global scope: the framework headers already declare Handle and
// many other short names there.
namespace trelmo::macos {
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
}  // namespace trelmo::macos

@implementation TRLChannelTrampoline {
  std::shared_ptr<trelmo::macos::ChannelRelay> _relay;
}

- (instancetype)initWithRelay:(std::shared_ptr<trelmo::macos::ChannelRelay>)relay {
  if ((self = [super init])) _relay = std::move(relay);
  return self;
}

- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error {
  _relay->openComplete(trelmo::macos::handleOf(rfcommChannel), error);
}

- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel
                     data:(void*)dataPointer
                   length:(size_t)dataLength {
  _relay->data(trelmo::macos::handleOf(rfcommChannel), dataPointer, dataLength);
}

- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel {
  _relay->closed(trelmo::macos::handleOf(rfcommChannel));
}

@end

@implementation TRLInquiryTrampoline {
  std::shared_ptr<trelmo::macos::InquiryRelay> _relay;
  trelmo::macos::DeviceWrapper _wrapDevice;
}

- (instancetype)initWithRelay:(std::shared_ptr<trelmo::macos::InquiryRelay>)relay
                   wrapDevice:(trelmo::macos::DeviceWrapper)wrapDevice {
  if ((self = [super init])) {
    _relay = std::move(relay);
    _wrapDevice = std::move(wrapDevice);
  }
  return self;
}

- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender
                          device:(IOBluetoothDevice*)device {
  _relay->deviceFound(trelmo::macos::handleOf(sender),
                      trelmo::macos::deviceFactory(device, _wrapDevice));
}

- (void)deviceInquiryDeviceNameUpdated:(IOBluetoothDeviceInquiry*)sender
                                device:(IOBluetoothDevice*)device
                      devicesRemaining:(uint32_t)devicesRemaining {
  _relay->deviceNameUpdated(trelmo::macos::handleOf(sender),
                            trelmo::macos::deviceFactory(device, _wrapDevice), devicesRemaining);
}

- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender
                        error:(IOReturn)error
                      aborted:(BOOL)aborted {
  _relay->complete(trelmo::macos::handleOf(sender), error, aborted ? true : false);
}

@end

@implementation TRLQueryTrampoline {
  std::shared_ptr<trelmo::macos::QueryRelay> _relay;
  trelmo::macos::DeviceWrapper _wrapDevice;
}

- (instancetype)initWithExecutor:(trelmo::Executor*)executor
                         queries:(std::weak_ptr<trelmo::macos::QueryTable>)queries
                          target:(std::weak_ptr<trelmo::bt::SdpQueryTarget>)target
                      wrapDevice:(trelmo::macos::DeviceWrapper)wrapDevice {
  if ((self = [super init])) {
    // The query is known by this object's identity in the table of outstanding queries.
    _relay = std::make_shared<trelmo::macos::QueryRelay>(
        *executor, std::move(queries), trelmo::macos::handleOf(self), std::move(target));
    _wrapDevice = std::move(wrapDevice);
  }
  return self;
}

- (void)sdpQueryComplete:(IOBluetoothDevice*)device status:(IOReturn)status {
  _relay->complete(trelmo::macos::deviceFactory(device, _wrapDevice), status);
}

@end
