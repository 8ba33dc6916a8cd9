// libdispatch, as seen from Objective-C with ARC on Apple: dispatch objects are
// Objective-C objects.
#pragma once

#include <stdint.h>

#include <Foundation/NSObject.h>

// Queues and sources each refine OS_dispatch_object, so either pointer converts to
// dispatch_object_t and dispatch_resume takes it without a cast.
@protocol OS_dispatch_object <NSObject>
@end
@protocol OS_dispatch_queue <OS_dispatch_object>
@end
@protocol OS_dispatch_source <OS_dispatch_object>
@end

typedef NSObject<OS_dispatch_object>* dispatch_object_t;
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_source>* dispatch_source_t;
typedef void (^dispatch_block_t)(void);
typedef uint64_t dispatch_time_t;
// The struct stays incomplete: a source type is told apart by its address alone.
typedef const struct dispatch_source_type_s* dispatch_source_type_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
// Deltas, intervals and leeways count nanoseconds, so 1500 * NSEC_PER_MSEC is 1,500,000,000, or
// 1.5 s.
#define NSEC_PER_MSEC 1000000ull
#define NSEC_PER_SEC 1000000000ull

extern "C" {
extern const struct dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)

dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
// A new source starts suspended: set its handler and timer first, then call dispatch_resume, or no
// event is delivered.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
// DISPATCH_TIME_FOREVER as the interval makes the timer fire once.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start,
                               uint64_t interval, uint64_t leeway);
void dispatch_source_cancel(dispatch_source_t source);
void dispatch_resume(dispatch_object_t object);
}
