// The part of IOBluetooth that our macOS code uses (Bluetooth Classic host side).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Foundation/Foundation.h>

// From the Mach and IOKit headers that the real umbrella imports: global names too.
typedef unsigned int natural_t;
typedef int integer_t;
typedef int boolean_t;
typedef natural_t mach_port_t;
typedef mach_port_t io_object_t;
typedef int kern_return_t;
// Signed 32-bit, so a code with its top bit set prints as a negative number: 0xE00002BC is
// -536870212.
typedef kern_return_t IOReturn;
// A macro ignores namespaces, so no other declaration can reuse this name once the header is
// included.
#define kIOReturnSuccess 0

typedef uint8_t BluetoothRFCOMMChannelID;
typedef uint16_t BluetoothRFCOMMMTU;
typedef uint32_t BluetoothClassOfDevice;
typedef uint16_t BluetoothSDPUUID16;

// There are three values, so a plain non-zero test would take 0xFF for on. Compare with the ON
// value instead.
typedef enum BluetoothHCIPowerState {
  kBluetoothHCIPowerStateON = 0x01,
  kBluetoothHCIPowerStateOFF = 0x00,
  // The spelling is the platform's own and has to stay for code that uses it to compile.
  kBluetoothHCIPowerStateUnintialized = 0xFF,
} BluetoothHCIPowerState;

// Declared ahead because the interfaces and protocols below refer to one another: the device's
// open call names the channel class, and the channel's getDevice names the device class.
@class IOBluetoothDevice;
@class IOBluetoothDeviceInquiry;
@class IOBluetoothRFCOMMChannel;
@class IOBluetoothSDPServiceRecord;

@interface IOBluetoothObject : NSObject
@end

@interface IOBluetoothHostController : NSObject
+ (IOBluetoothHostController*)defaultController;
@property(readonly) BluetoothHCIPowerState powerState;
@end

@interface IOBluetoothSDPUUID : NSData
+ (instancetype)uuid16:(BluetoothSDPUUID16)uuid16;
- (instancetype)initWithUUID16:(BluetoothSDPUUID16)uuid16;
@end

@interface IOBluetoothSDPServiceRecord : NSObject
- (IOReturn)getRFCOMMChannelID:(BluetoothRFCOMMChannelID*)rfcommChannelID;
- (NSString*)getServiceName;
- (BOOL)hasServiceFromArray:(NSArray*)array;
@end

@interface IOBluetoothDevice : IOBluetoothObject
+ (instancetype)deviceWithAddressString:(NSString*)address;
+ (NSArray*)pairedDevices;
@property(readonly) NSString* addressString;
@property(readonly) NSString* name;
@property(readonly) BluetoothClassOfDevice classOfDevice;
// The array has no element type, so its members come out as id and the compiler cannot check that
// they are used as service records.
@property(readonly, retain) NSArray* services;
- (BOOL)isPaired;
- (BOOL)isConnected;
- (IOReturn)openConnection;
- (IOReturn)closeConnection;
- (IOReturn)performSDPQuery:(id)target;
- (IOReturn)openRFCOMMChannelAsync:(IOBluetoothRFCOMMChannel**)rfcommChannel
                     withChannelID:(BluetoothRFCOMMChannelID)channelID
                          delegate:(id)channelDelegate;
// The asynchronous open gives the channel back through its first argument but reports completion
// to the delegate, which may be called before the open returns. A handler therefore cannot count
// on the caller having stored the channel. A query's target is a bare id and this interface offers
// no call to take it back, so it has to outlive the answer.
@end

// The target of performSDPQuery: answers this (an informal protocol).
@interface NSObject (IOBluetoothDeviceAsyncCallbacks)
- (void)sdpQueryComplete:(IOBluetoothDevice*)device status:(IOReturn)status;
// A category on NSObject makes this selector compile for every object, whether or not its class
// implements it. A target without the method is found out only at run time.
@end

@protocol IOBluetoothDeviceInquiryDelegate <NSObject>
@optional
- (void)deviceInquiryStarted:(IOBluetoothDeviceInquiry*)sender;
- (void)deviceInquiryDeviceFound:(IOBluetoothDeviceInquiry*)sender
                          device:(IOBluetoothDevice*)device;
- (void)deviceInquiryUpdatingDeviceNamesStarted:(IOBluetoothDeviceInquiry*)sender
                               devicesRemaining:(uint32_t)devicesRemaining;
- (void)deviceInquiryDeviceNameUpdated:(IOBluetoothDeviceInquiry*)sender
                                device:(IOBluetoothDevice*)device
                      devicesRemaining:(uint32_t)devicesRemaining;
- (void)deviceInquiryComplete:(IOBluetoothDeviceInquiry*)sender
                        error:(IOReturn)error
                      aborted:(BOOL)aborted;
// Every method here is optional, so a misspelled selector in a delegate brings no compile error;
// the callback just never arrives.
@end

@interface IOBluetoothDeviceInquiry : NSObject
+ (instancetype)inquiryWithDelegate:(id)delegate;
- (instancetype)initWithDelegate:(id)delegate;
// Not retained by the inquiry.
@property(assign) id delegate;
// Eight bits wide: a larger integer is cut down on assignment, so 256 would become 0.
@property(nonatomic) uint8_t inquiryLength;
@property(nonatomic) BOOL updateNewDeviceNames;
- (IOReturn)start;
- (IOReturn)stop;
@end

@protocol IOBluetoothRFCOMMChannelDelegate <NSObject>
@optional
- (void)rfcommChannelData:(IOBluetoothRFCOMMChannel*)rfcommChannel
                     data:(void*)dataPointer
                   length:(size_t)dataLength;
- (void)rfcommChannelOpenComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel status:(IOReturn)error;
- (void)rfcommChannelClosed:(IOBluetoothRFCOMMChannel*)rfcommChannel;
- (void)rfcommChannelControlSignalsChanged:(IOBluetoothRFCOMMChannel*)rfcommChannel;
- (void)rfcommChannelFlowControlChanged:(IOBluetoothRFCOMMChannel*)rfcommChannel;
- (void)rfcommChannelWriteComplete:(IOBluetoothRFCOMMChannel*)rfcommChannel
                            refcon:(void*)refcon
                            status:(IOReturn)error;
- (void)rfcommChannelQueueSpaceAvailable:(IOBluetoothRFCOMMChannel*)rfcommChannel;
// The data callback passes a bare pointer and a size_t, while writeSync takes a 16-bit length.
// Sending more than 65535 bytes therefore needs several writes.
@end

@interface IOBluetoothRFCOMMChannel : IOBluetoothObject
- (IOReturn)closeChannel;
- (BluetoothRFCOMMMTU)getMTU;
- (IOReturn)writeSync:(void*)data length:(uint16_t)length;
// Not retained by the channel.
- (IOReturn)setDelegate:(id)delegate;
- (id)delegate;
- (IOBluetoothDevice*)getDevice;
// Since the delegate is not retained, its owner must call setDelegate with nil before releasing
// it, or the channel is left with a dangling pointer.
@end
