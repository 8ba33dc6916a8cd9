// The part of CoreBluetooth that our macOS code uses: the authorisation value and the
// central manager whose creation makes the system ask for permission.
#pragma once

#include <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

NS_ASSUME_NONNULL_BEGIN

typedef NSInteger CBManagerAuthorization;
enum : NSInteger {
  CBManagerAuthorizationNotDetermined = 0,
  CBManagerAuthorizationRestricted = 1,
  CBManagerAuthorizationDenied = 2,
  CBManagerAuthorizationAllowedAlways = 3,
};

__attribute__((availability(macos, introduced = 10.13)))
@interface CBManager : NSObject
@property(class, readonly) CBManagerAuthorization authorization
    __attribute__((availability(macos, introduced = 10.15)));
@end

@protocol CBCentralManagerDelegate <NSObject>
@end

@interface CBCentralManager : CBManager
- (instancetype)initWithDelegate:(nullable id<CBCentralManagerDelegate>)delegate
                           queue:(nullable dispatch_queue_t)queue;
@end

NS_ASSUME_NONNULL_END
