// The classic Mac OS type names. On a Mac every framework umbrella brings these into the
// global namespace (Foundation.h through CoreFoundation and, via NSAppleEventManager.h,
// ApplicationServices), so code that compiles for macOS can declare none of these names at
// global scope, and a global using-declaration of any of them is an error there. Declared
// here, with the same kinds of types, so that the type-check fails the same way.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef nil
// Guarded because Objective-C headers may define it first; nullptr makes this header C++ only.
#define nil nullptr
#endif

extern "C" {

// Integers and fixed-point numbers.
typedef unsigned char UInt8;
typedef signed char SInt8;
typedef unsigned short UInt16;
typedef signed short SInt16;
// Built on int rather than long, which is 64 bits wide on 64-bit macOS.
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef unsigned long long UInt64;
typedef signed long long SInt64;
// The low half comes first and the sign lives in hi. The value is hi times 2^32 plus lo, so lo 5
// with hi 1 is 4294967301.
struct wide {
  UInt32 lo;
  SInt32 hi;
};
typedef struct wide wide;
struct UnsignedWide {
  UInt32 lo;
  UInt32 hi;
};
typedef struct UnsignedWide UnsignedWide;
// Fixed point with 16 fraction bits: 1.5 is stored as 0x00018000. Ordinary integer arithmetic on
// it has to allow for that scale.
typedef SInt32 Fixed;
typedef Fixed* FixedPtr;
// Has 30 fraction bits, so 1.0 is 0x40000000 and the range is from -2 to just under 2. It is the
// same C++ type as Fixed, so mixing them up compiles.
typedef SInt32 Fract;
typedef Fract* FractPtr;
typedef UInt32 UnsignedFixed;
typedef UnsignedFixed* UnsignedFixedPtr;
typedef short ShortFixed;
typedef ShortFixed* ShortFixedPtr;
typedef float Float32;
typedef double Float64;
struct Float80 {
  SInt16 exp;
  UInt16 man[4];
};
typedef struct Float80 Float80;
struct Float96 {
  SInt16 exp[2];
  UInt16 man[4];
};
typedef struct Float96 Float96;
struct Float32Point {
  Float32 x;
  Float32 y;
};
typedef struct Float32Point Float32Point;

// Memory Manager.
typedef char* Ptr;
// A char**, while the test hooks return a const object's address as their Handle. That code
// depends on a nearer declaration hiding this global one.
typedef Ptr* Handle;
typedef long Size;

// Results, addresses, counts, codes.
typedef SInt16 OSErr;
typedef SInt32 OSStatus;
typedef void* LogicalAddress;
typedef const void* ConstLogicalAddress;
typedef void* PhysicalAddress;
typedef UInt8* BytePtr;
typedef unsigned long ByteCount;
typedef unsigned long ByteOffset;
typedef SInt32 Duration;
typedef UnsignedWide AbsoluteTime;
typedef UInt32 OptionBits;
typedef unsigned long ItemCount;
typedef UInt32 PBVersion;
typedef SInt16 ScriptCode;
typedef SInt16 LangCode;
typedef SInt16 RegionCode;
// Four characters packed into 32 bits, first one highest: 'TEXT' is 0x54455854.
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef FourCharCode ResType;
typedef OSType* OSTypePtr;
typedef ResType* ResTypePtr;
// Not bool: conversion keeps the low eight bits, so 256 becomes 0 instead of true.
typedef unsigned char Boolean;
typedef long (*ProcPtr)(void);
typedef void (*Register68kProcPtr)(void);
typedef ProcPtr UniversalProcPtr;
typedef ProcPtr* ProcHandle;
typedef UniversalProcPtr* UniversalProcHandle;
typedef void* PRefCon;
typedef void* URefCon;
typedef void* SRefCon;
enum { noErr = 0 };
enum { kNilOptions = 0 };
enum { kVariableLengthArray = 1 };
enum { kUnknownType = 0x3F3F3F3F };

// Text.
typedef UInt32 UnicodeScalarValue;
typedef UInt32 UTF32Char;
typedef UInt16 UniChar;
typedef UInt16 UTF16Char;
typedef UInt8 UTF8Char;
typedef UniChar* UniCharPtr;
typedef unsigned long UniCharCount;
typedef UniCharCount* UniCharCountPtr;
// Pascal strings: byte 0 holds the length and the text follows, so 255 characters need 256 bytes.
// The smaller types count the same way.
typedef unsigned char Str255[256];
typedef unsigned char Str63[64];
typedef unsigned char Str32[33];
typedef unsigned char Str31[32];
typedef unsigned char Str27[28];
typedef unsigned char Str15[16];
// One byte more than Str32, which makes the size even.
typedef unsigned char Str32Field[34];
typedef Str63 StrFileName;
typedef unsigned char* StringPtr;
typedef StringPtr* StringHandle;
typedef const unsigned char* ConstStringPtr;
typedef const unsigned char* ConstStr255Param;
typedef const unsigned char* ConstStr63Param;
typedef const unsigned char* ConstStr32Param;
typedef const unsigned char* ConstStr31Param;
typedef const unsigned char* ConstStr27Param;
typedef const unsigned char* ConstStr15Param;
typedef ConstStr63Param ConstStrFileNameParam;
// Reads the length byte without a null check, so the pointer must be valid. The bytes 2, 'h', 'i'
// give 2.
inline unsigned char StrLength(ConstStr255Param string) {
  return *string;
}

// Processes.
struct ProcessSerialNumber {
  UInt32 highLongOfPSN;
  UInt32 lowLongOfPSN;
};
typedef struct ProcessSerialNumber ProcessSerialNumber;
typedef ProcessSerialNumber* ProcessSerialNumberPtr;

// QuickDraw.
struct Point {
  // Vertical comes first, so {10, 20} means 10 down and 20 across, the reverse of the x, y order
  // in FixedPoint.
  short v;
  short h;
};
typedef struct Point Point;
typedef Point* PointPtr;
struct Rect {
  // Starts with top, whereas FixedRect starts with left; a brace list written for one is wrong for
  // the other.
  short top;
  short left;
  short bottom;
  short right;
};
typedef struct Rect Rect;
typedef Rect* RectPtr;
struct FixedPoint {
  Fixed x;
  Fixed y;
};
typedef struct FixedPoint FixedPoint;
struct FixedRect {
  Fixed left;
  Fixed top;
  Fixed right;
  Fixed bottom;
};
typedef struct FixedRect FixedRect;
typedef short CharParameter;
// Font styles: global enumerators, so these short words are taken too.
enum {
  // Each style but normal is one bit, so they combine with |: bold and italic give 3. All of them
  // together fit in the one-byte Style.
  normal = 0,
  bold = 1,
  italic = 2,
  underline = 4,
  outline = 8,
  shadow = 0x10,
  condense = 0x20,
  extend = 0x40
};
typedef unsigned char Style;
typedef short StyleParameter;
typedef Style StyleField;

// QuickTime time bases.
typedef SInt32 TimeValue;
typedef SInt32 TimeScale;
typedef wide CompTimeValue;
typedef SInt64 TimeValue64;
// The record is never defined here, so a TimeBase can be passed around but not dereferenced.
typedef struct TimeBaseRecord* TimeBase;
struct TimeRecord {
  CompTimeValue value;
  TimeScale scale;
  TimeBase base;
};
typedef struct TimeRecord TimeRecord;

// Versions.
struct NumVersion {
  // The major revision is last, which puts it in the highest byte of NumVersionVariant's whole on
  // a little-endian machine. Bytes 0, 0x80, 0x10, 0x02 read there as 0x02108000.
  UInt8 nonRelRev;
  UInt8 stage;
  UInt8 minorAndBugRev;
  UInt8 majorRev;
};
typedef struct NumVersion NumVersion;
// The values rise with maturity, so a later stage compares greater.
enum { developStage = 0x20, alphaStage = 0x40, betaStage = 0x60, finalStage = 0x80 };
union NumVersionVariant {
  NumVersion parts;
  UInt32 whole;
};
typedef union NumVersionVariant NumVersionVariant;
typedef NumVersionVariant* NumVersionVariantPtr;
typedef NumVersionVariantPtr* NumVersionVariantHandle;
struct VersRec {
  NumVersion numericVersion;
  short countryCode;
  Str255 shortVersion;
  Str255 reserved;
};
typedef struct VersRec VersRec;
typedef VersRec* VersRecPtr;
typedef VersRecPtr* VersRecHndl;

// Old names.
typedef UInt8 Byte;
typedef SInt8 SignedByte;
typedef wide* WidePtr;
typedef UnsignedWide* UnsignedWidePtr;
typedef Float80 extended80;
typedef Float96 extended96;
typedef SInt8 VHSelect;

// Debugger entry points.
void Debugger(void);
// Takes a Pascal string. A C string cast to this type would have its first letter read as the
// length: 104 for "hi".
void DebugStr(ConstStr255Param debuggerMsg);
void SysBreak(void);
void SysBreakStr(ConstStr255Param debuggerMsg);
void SysBreakFunc(ConstStr255Param debuggerMsg);

}  // extern "C"
