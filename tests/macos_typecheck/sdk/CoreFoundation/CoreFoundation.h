// The part of CoreFoundation that our macOS code uses, with the toll-free bridges that make
// ARC insist on a __bridge cast between a CF type and an Objective-C object. Brings in the
// MacTypes names, as the real umbrella does.
#pragma once

#include <MacTypes.h>

extern "C" {

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const struct __attribute__((objc_bridge(id))) __CFAllocator* CFAllocatorRef;
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

}  // extern "C"
