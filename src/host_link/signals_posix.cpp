// Termination signals on POSIX systems: a sigwait thread.
#include "host_link/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "host_link/process_exit.h"

namespace trelmo {
namespace {

// The termination signals the process was not told to ignore: a parent that ignores
// SIGHUP (nohup) or SIGINT (a shell's background job) keeps it ignored here.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signo);
  }
  return set;
}

const sigset_t& terminationSignals() {
  static const sigset_t set = watchedSignals();
  return set;
}

}  // namespace

const char* signalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "?";
  }
}

void blockTerminationSignals() {
  const sigset_t& set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runSignalWatcher(const std::function<void(int)>& onSignal, std::chrono::milliseconds grace) {
  const sigset_t& set = terminationSignals();
  int signo = 0;
  while (::sigwait(&set, &signo) != 0) {
  }
  onSignal(signo);
  // From here a further termination signal acts as it would on any program: the signals
  // keep their default action, and this thread alone lets them in.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::this_thread::sleep_for(grace);
  exitProcess(exitStatusForSignal(signo), "termination signal, forced after the grace");
}

}  // namespace trelmo
