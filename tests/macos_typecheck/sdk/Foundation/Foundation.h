// The part of Foundation that our macOS code uses. Like the real umbrella it brings in
// CoreFoundation and with it the MacTypes names (Handle, Size, Duration, Point, ...).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <Foundation/NSObject.h>

#define NS_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define NS_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
- (instancetype)initWithBytes:(const void*)bytes
                       length:(NSUInteger)len
                     encoding:(NSStringEncoding)encoding;
// Counts UTF-16 units, not bytes. For "é" as one code point this is 1, while its UTF-8 length is
// 2, so buffers must be sized with lengthOfBytesUsingEncoding.
@property(readonly) NSUInteger length;
// Points into storage tied to the string's lifetime; copy the text if it has to last longer.
@property(readonly) const char* UTF8String;
- (NSUInteger)lengthOfBytesUsingEncoding:(NSStringEncoding)enc;
@end

@interface NSData : NSObject
@property(readonly) NSUInteger length;
// Not null-terminated, so always read it together with length.
@property(readonly) const void* bytes;
@end

@interface NSArray<ObjectType> : NSObject
+ (instancetype)arrayWithObject:(ObjectType)anObject;
@property(readonly) NSUInteger count;
- (ObjectType)objectAtIndex:(NSUInteger)index;
@end

@interface NSMutableArray<ObjectType> : NSArray<ObjectType>
+ (instancetype)array;
- (void)addObject:(ObjectType)anObject;
@end

@interface NSDate : NSObject
+ (NSDate*)distantFuture;
@end

typedef NSString* NSRunLoopMode;
extern "C" NSRunLoopMode const NSDefaultRunLoopMode;

@interface NSPort : NSObject
+ (NSPort*)port;
@end

@interface NSMachPort : NSPort
@end

@interface NSRunLoop : NSObject
@property(class, readonly, strong) NSRunLoop* mainRunLoop;
// Belongs to the calling thread, so a port added here is served only when this same thread runs
// the loop.
@property(class, readonly, strong) NSRunLoop* currentRunLoop;
- (void)addPort:(NSPort*)aPort forMode:(NSRunLoopMode)mode;
- (BOOL)runMode:(NSRunLoopMode)mode beforeDate:(NSDate*)limitDate;
- (void)run;
@end
