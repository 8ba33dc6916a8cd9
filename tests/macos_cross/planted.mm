// A program with one mistake for each check of check.sh, built by scripts/macos-cross.sh and
// checked against the bridge's expectations: every check must report it, so no check can
// pass vacuously. Built for arm64 (the wrong architecture and minimum for an x86_64 check),
// without an embedded Info.plist, linking IOKit besides Foundation, and with a symbol no
// stub provides left for the loader to find (-U).
#import <Foundation/Foundation.h>

extern "C" void TRLNotInAnyStub(void);

int main() {
  @autoreleasepool {
    NSObject* object = [NSObject new];
    // A selector no header declares.
    if ([object respondsToSelector:@selector(trelmoNoSuchSelector)]) TRLNotInAnyStub();
  }
  return 0;
}
