#include "host_link/idle_watchdog.h"

#include <cmath>
#include <thread>

#include "host_link/process_exit.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

std::string idleExitNote(double idleSeconds) {
  // Cut toward zero; the rule only lets this run with more than 900 s, so it fits.
  const auto whole = static_cast<long long>(std::trunc(idleSeconds));
  return "простой " + std::to_string(whole) + " с — завершаюсь, чтобы не занимать эфир";
}

std::optional<std::string> IdleWatchdog::check() const {
  const std::chrono::nanoseconds elapsed = clock_.now() - lastCommandAt_.get();
  const double idleSeconds = std::chrono::duration<double>(elapsed).count();
  const bool open = channelFlag_.isChannelOpen();
  if (!TrelmoLogic::shouldExitOnIdle(idleSeconds, open)) return std::nullopt;
  return idleExitNote(idleSeconds);
}

void IdleWatchdog::run(EventSink& sink) const {
  for (;;) {
    // The watchdog's own schedule: a real sleep on its own thread.
    std::this_thread::sleep_for(kIdleCheckInterval);
    if (auto note = check()) {
      sink.note(*note);
      exitProcess(0, "idle limit");
    }
  }
}

}  // namespace trelmo
