// Deliberate mistakes that only Apple's own headers show: on Linux each of them compiles.
// scripts/macos-cross.sh puts this file through the type-check against the SDK, which must
// report each mistake on its marked line (see tests/macos_typecheck/typecheck.sh). Not part
// of any build. Both were faults of ours before the programs were built against the SDK.
#include <editline/readline.h>

#include <cstdint>
#include <filesystem>

// Apple's libedit declares the name `char*` (Linux's libedit `const char*`), and a string
// literal does not convert to it.
void plantedLiteralAsEditorName() {
  rl_readline_name = "trelmo-console";  // expect-error(BC): ISO C++11 does not allow conversion from string literal to 'char *'
}

// std::filesystem is in Apple's libc++ from macOS 10.15; the bridge runs from 10.13.
std::uintmax_t plantedFilesystemTooNew(const char* path) {
  return std::filesystem::file_size(path);  // expect-error(B): 'file_size' is unavailable: introduced in macOS 10.15
}
