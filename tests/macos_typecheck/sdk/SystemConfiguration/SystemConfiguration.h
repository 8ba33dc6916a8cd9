// The part of SystemConfiguration that our macOS code uses: the computer name, read from
// the configuration daemon's store without touching the network.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef const struct __attribute__((objc_bridge(id))) __SCDynamicStore* SCDynamicStoreRef;

// The computer name from the Sharing settings, or NULL; the caller owns the result ("Copy").
// Either argument may be NULL (a temporary session; encoding not wanted).
CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef store, CFStringEncoding* nameEncoding)
    __attribute__((cf_returns_retained)) __attribute__((availability(macos, introduced = 10.1)));

}  // extern "C"
