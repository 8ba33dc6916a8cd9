/*
 * Declares the runtime call that turns a method name into its SEL.
 */
#pragma once

#include <objc/objc.h>

extern "C" SEL sel_registerName(const char* name);
