#include "host_link/process_exit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace trelmo {
namespace {

ExitObserver* exitObserver = nullptr;
ExitFlush* exitFlush = nullptr;
std::atomic<bool> exitBegun{false};

}  // namespace

void observeExit(ExitObserver* observer) {
  exitObserver = observer;
}

void flushBeforeExit(ExitFlush* flush) {
  exitFlush = flush;
}

void exitProcess(int status, std::string_view cause) {
  if (exitBegun.exchange(true)) {
    // Another thread is ending the process: its status and cause stand.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (exitFlush) exitFlush->flushBeforeExit();
  if (exitObserver) exitObserver->exiting(status, cause);
  std::_Exit(status);
}

}  // namespace trelmo
