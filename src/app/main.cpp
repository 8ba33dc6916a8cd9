// trelmo-bridge: the Bluetooth Classic bridge that a host app drives over newline-
// delimited JSON, on a Unix socket (--socket <path>) or on the standard streams.
#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/process.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "bluetooth/platform.h"

namespace {

// Every payload passes through a few buffers as large as itself, and the text that the
// reader thread parses is freed on the main thread. By default glibc hands memory back to
// the system as soon as 128 KiB lie free at the top of a heap, so each command faulted the
// same pages in again (a third of the relay's time went to page faults and trimming). Up to
// 8 MiB free is kept for reuse instead (a bound, not growth), and blocks of 4 MiB or more
// come straight from the system and go back to it when freed, so an unusually large line
// does not stay resident.
void keepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedMemoryForReuse();
  static trelmo::SystemMonotonicClock clock;
  auto* executor = trelmo::makeMainExecutor().release();  // lives until the process exits
  const trelmo::ProcessDeps deps{
      .executor = *executor,
      .platformStack = [](std::string_view name,
                          trelmo::Executor& e) { return trelmo::makePlatformStack(name, e); },
      .defaultStack = trelmo::defaultStackName(),
      .stackEnv = std::getenv("TRELMO_STACK"),
      .simWorldPath = std::getenv("TRELMO_SIM_WORLD"),
      .traceEnvPath = std::getenv("TRELMO_TRACE"),
      .clock = clock,
  };
  trelmo::run(argc, argv, deps);
}
