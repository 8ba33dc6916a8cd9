// The message send entry point, declared without a prototype as on Apple
// (OBJC_OLD_DISPATCH_PROTOTYPES=0): callers cast it to the exact function type.
#pragma once

#include <objc/objc.h>

extern "C" void objc_msgSend(void);
