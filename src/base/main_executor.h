// The executor of the main thread in the real process. The build file picks the
// implementation: main_executor_mac.mm on Apple, main_executor_win.cpp on Windows,
// main_executor_posix.cpp elsewhere.
#pragma once

#include <functional>
#include <memory>

#include "base/executor.h"

namespace trelmo {

// The main executor that runs on the main thread and on which the platform stack
// delivers its callbacks. Its run() never returns.
class MainExecutor : public Executor {
 public:
  virtual void run() = 0;

  // Has `hook` run on the main thread whenever the loop is about to wait, with nothing due
  // (so work that arrives meanwhile runs first, and the hook again before the wait), and
  // before a task holds the main thread (holdMainThread). Called before run(). Answers
  // false where the loop offers no such point; the hook then never runs.
  virtual bool setBeforeWaiting(std::function<void()> hook) {
    (void)hook;
    return false;
  }
};

// The platform's main executor (macOS: the main dispatch queue with the main run loop
// running; elsewhere: a mutex, a condition variable and a timer heap).
std::unique_ptr<MainExecutor> makeMainExecutor();

}  // namespace trelmo
