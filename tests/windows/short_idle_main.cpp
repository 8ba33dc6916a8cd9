// trelmo-bridge with a short idle bound (checks every 100 ms, a limit of 1 s), so that a
// process test sees the idle exit without waiting 15 minutes. Everything else is the real
// program, the Windows stack included.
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
      .limits = {.idle = {.checkInterval = 100ms, .limit = 1s}},
  };
  trelmo::run(argc, argv, deps);
}
