// Objective-C basics for the type-check (id, SEL, Class and BOOL come from the compiler
// or are declared here as on Apple's 64-bit platforms).
#pragma once

#if defined(__x86_64__)
typedef signed char BOOL;
#else
typedef bool BOOL;
#endif
#define YES ((BOOL)1)
#define NO ((BOOL)0)

#ifndef nil
#define nil nullptr
#endif
#ifndef Nil
#define Nil nullptr
#endif
