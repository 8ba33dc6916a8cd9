// The check every fuzz target uses: a failed condition prints itself, where it stands and
// the input detail that broke it, then aborts so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

[[noreturn]] inline void fuzzCheckFailed(const char* what, const char* file, int line,
                                         std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\ndetail: %.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define CHECK(cond, detail)                                            \
  do {                                                                 \
    if (!(cond)) fuzzCheckFailed(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
