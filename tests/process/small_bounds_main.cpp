// trelmo-bridge with small bounds, so that process tests reach each bound with little
// input and no long wait: a 64 KiB line, 64 KiB or 64 lines of unhandled input, a host
// stalled for 300 ms. Everything else is the real program.
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "app/process.h"
#include "base/clock.h"
#include "base/main_executor.h"
#include "bluetooth/platform.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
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
      .limits =
          {
              .maxLineBytes = 64 * 1024,
              .maxPendingBytes = 64 * 1024,
              .maxPendingLines = 64,
              .hostStall = 300ms,
              .stderrStall = 100ms,
              .signalGrace = 2s,
          },
  };
  trelmo::run(argc, argv, deps);
}
