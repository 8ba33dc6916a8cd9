#include "host_link/process_exit.h"

#include <unistd.h>

#include <atomic>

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
    for (;;) ::pause();
  }
  if (exitFlush) exitFlush->flushBeforeExit();
  if (exitObserver) exitObserver->exiting(status, cause);
  ::_exit(status);
}

}  // namespace trelmo
