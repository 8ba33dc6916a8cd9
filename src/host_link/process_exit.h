// Ending the process.
#pragma once

#include <string_view>

namespace trelmo {

// Exits at once with `status`, from any thread: no static destructors, no joins, queued
// work abandoned. Events that the main thread has gathered and not yet written are written
// first when the output is free (see ExitFlush). `cause` says in a few words why, for the
// trace (docs/trace.md lists them all).
//
// One exit wins: should two threads exit at once, the first to come records its status and
// cause and ends the process with its status; the other waits for that end, without taking
// anything more. No exit waits on a lock its own thread holds, nor for good on another's.
[[noreturn]] void exitProcess(int status, std::string_view cause);

// Told of the exit, on the exiting thread, just before it happens.
class ExitObserver {
 public:
  virtual ~ExitObserver() = default;
  virtual void exiting(int status, std::string_view cause) noexcept = 0;
};

// What the host output has gathered and not yet written, written on the way out. It must
// not wait on a lock: an exit may come from the very thread that holds one.
class ExitFlush {
 public:
  virtual ~ExitFlush() = default;
  virtual void flushBeforeExit() noexcept = 0;
};

// Sets the one flush, like the observer below: once, before any other thread exists.
void flushBeforeExit(ExitFlush* flush);

// Sets the one observer (the trace). Start-up calls it once, before any other thread
// exists, like the output handle; it is never changed afterwards, so exits on any thread
// read it without a lock.
void observeExit(ExitObserver* observer);

}  // namespace trelmo
