#include "host_link/idle_watchdog.h"

#include <cmath>
#include <thread>

#include "host_link/process_exit.h"
#include "policy/trelmo_logic.h"

namespace trelmo {

std::string idleExitNote(std::chrono::duration<double> idle) {
  // Cut toward zero; the rule only lets this run past the idle limit, so it fits.
  const auto whole = static_cast<long long>(std::trunc(idle.count()));
  return "простой " + std::to_string(whole) + " с — завершаюсь, чтобы не занимать эфир";
}

std::optional<std::string> IdleWatchdog::check() const {
  const std::chrono::duration<double> idle = clock_.now() - lastCommandAt_.get();
  const bool open = channelFlag_.isChannelOpen();
  const bool due = bounds_.limit ? TrelmoLogic::shouldExitOnIdle(idle, open, *bounds_.limit)
                                  : TrelmoLogic::shouldExitOnIdle(idle, open);
  if (!due) return std::nullopt;
  return idleExitNote(idle);
}

void IdleWatchdog::run(EventSink& sink) const {
  for (;;) {
    // The watchdog's own schedule: a real sleep on its own thread.
    std::this_thread::sleep_for(bounds_.checkInterval);
    if (auto note = check()) {
      sink.note(*note);
      exitProcess(0, "idle limit");
    }
  }
}

}  // namespace trelmo
