// trelmo-bridge: the Bluetooth Classic bridge that a host app drives over newline-
// delimited JSON, on a Unix socket (--socket <path>) or on the standard streams.
#include <cstdlib>

#include "bluetooth/platform.h"
#include "host_link/process.h"
#include "host_link/process_state.h"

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
