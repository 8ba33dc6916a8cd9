#include "host_link/process_exit.h"

#include <unistd.h>

namespace trelmo {
namespace {

ExitObserver* exitObserver = nullptr;

}  // namespace

void observeExit(ExitObserver* observer) {
  exitObserver = observer;
}

void exitProcess(int status, std::string_view cause) {
  if (exitObserver) exitObserver->exiting(status, cause);
  ::_exit(status);
}

}  // namespace trelmo
