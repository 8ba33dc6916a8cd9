#include "host_link/process_exit.h"

#include <unistd.h>

namespace trelmo {
namespace {

ExitObserver* exitObserver = nullptr;
ExitFlush* exitFlush = nullptr;

}  // namespace

void observeExit(ExitObserver* observer) {
  exitObserver = observer;
}

void flushBeforeExit(ExitFlush* flush) {
  exitFlush = flush;
}

void exitProcess(int status, std::string_view cause) {
  if (exitFlush) exitFlush->flushBeforeExit();
  if (exitObserver) exitObserver->exiting(status, cause);
  ::_exit(status);
}

}  // namespace trelmo
