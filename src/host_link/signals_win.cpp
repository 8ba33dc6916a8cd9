// Termination on Windows: the console's control events, taken by a handler that only
// hands the event to the watcher thread, which starts the same orderly exit as a POSIX
// signal does.
#include <windows.h>

#include <atomic>
#include <thread>

#include "host_link/process_exit.h"
#include "host_link/signals.h"

namespace trelmo {
namespace {

// The numbers the events stand for, as the C runtimes number the signals they raise for
// them (mingw's and Microsoft's SIGINT and SIGBREAK); the console's close takes SIGHUP's
// POSIX number, which Windows does not use.
constexpr int kSignalInterrupt = 2;
constexpr int kSignalBreak = 21;
constexpr int kSignalHangUp = 1;

std::atomic<int> firstSignal{0};
HANDLE signalled = nullptr;  // set once before the handler is installed

int signalOf(DWORD controlType) {
  switch (controlType) {
    case CTRL_C_EVENT:
      return kSignalInterrupt;
    case CTRL_BREAK_EVENT:
      return kSignalBreak;
    default:  // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT
      return kSignalHangUp;
  }
}

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD controlType) {
  const int signo = signalOf(controlType);
  int none = 0;
  if (!firstSignal.compare_exchange_strong(none, signo)) {
    // A second event while the first is being handled ends the process at once.
    exitProcess(exitStatusForSignal(signo), "termination signal");
  }
  ::SetEvent(signalled);
  if (controlType == CTRL_C_EVENT || controlType == CTRL_BREAK_EVENT) return TRUE;
  // For the other events the system ends the process as soon as the handler returns: it
  // stays here while the watcher exits (the system's own limit is about 5 s, the grace is
  // shorter).
  for (;;) ::Sleep(INFINITE);
}

}  // namespace

const char* signalName(int signo) {
  switch (signo) {
    case kSignalInterrupt:
      return "CTRL_C_EVENT";
    case kSignalBreak:
      return "CTRL_BREAK_EVENT";
    case kSignalHangUp:
      return "CTRL_CLOSE_EVENT";
    default:
      return "?";
  }
}

void blockTerminationSignals() {
  signalled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (signalled) ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void runSignalWatcher(const std::function<void(int)>& onSignal, std::chrono::milliseconds grace) {
  if (!signalled) {
    for (;;) ::Sleep(INFINITE);  // no handler: nothing ever comes
  }
  ::WaitForSingleObject(signalled, INFINITE);
  const int signo = firstSignal.load();
  onSignal(signo);
  std::this_thread::sleep_for(grace);
  exitProcess(exitStatusForSignal(signo), "termination signal, forced after the grace");
}

}  // namespace trelmo
