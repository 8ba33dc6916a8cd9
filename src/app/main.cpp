// trelmo-bridge: the Bluetooth Classic bridge that a host app drives over newline-
// delimited JSON, on a Unix socket (--socket <path>) or on the standard streams.
#include <cstdlib>

#include "app/process.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "bluetooth/platform.h"

int main(int argc, char** argv) {
  static trelmo::SystemWallClock clock;
  auto* executor = trelmo::makeMainExecutor().release();  // lives until the process exits
  const trelmo::ProcessDeps deps{
      .executor = *executor,
      .platformStack = [](trelmo::Executor& e) { return trelmo::makePlatformStack(e); },
      .simWorldPath = std::getenv("TRELMO_SIM_WORLD"),
      .traceEnvPath = std::getenv("TRELMO_TRACE"),
      .clock = clock,
  };
  trelmo::run(argc, argv, deps);
}
