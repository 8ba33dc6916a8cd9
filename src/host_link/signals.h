// Termination signals (SIGTERM, SIGINT, SIGHUP). They are taken by one watcher thread
// with sigwait, never by a handler, so the work they start runs as ordinary code: the
// process closes an open channel, says so, and exits with 128 + the signal's number.
//
// On Windows the console's control events play their part (signals_win.cpp): Ctrl-C as
// SIGINT (status 130), Ctrl-Break as SIGBREAK (21, status 149), and the console's close,
// the user's log-off and the system's shut-down as SIGHUP (1, status 129). A process
// without a console (started with CREATE_NO_WINDOW or DETACHED_PROCESS) gets none.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace trelmo {

// Blocks the termination signals in the calling thread. Called by `main` before any
// other thread starts, so every thread inherits the mask and only the watcher takes them.
void blockTerminationSignals();

// The status of an exit on `signo`, as a shell reports a process ended by it.
constexpr int exitStatusForSignal(int signo) {
  return 128 + signo;
}

// The signal's name as the note gives it ("SIGTERM"; on Windows the console control
// event's, "CTRL_C_EVENT").
const char* signalName(int signo);

// "получен сигнал SIGTERM — канал закрыт, завершаюсь" (or without the channel part).
std::string signalNote(int signo, bool channelClosed);

// The watcher thread body. On the first termination signal calls `onSignal(signo)`, which
// is to post the orderly exit to the main thread, and then gives it `grace`: should the
// main thread be held longer (a page in progress, a host that does not read), the watcher
// exits with the same status itself. A second signal meanwhile ends the process at once,
// by that signal. Never returns.
[[noreturn]] void runSignalWatcher(const std::function<void(int)>& onSignal,
                                   std::chrono::milliseconds grace);

}  // namespace trelmo
