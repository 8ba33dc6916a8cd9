// Where the process writes to the host: event lines to the socket (socket mode) or to
// standard output (stdio mode), diagnostic notes as `note` events or as plain lines on
// standard error.
//
// No write to the host blocks for good. A host that leaves our output unread for the
// stall limit (while we have a line to write) is taken as gone, as if its input had ended:
// the stall handler runs, which in the process exits with status 0. A host that does not
// read its standard error only loses notes.
//
// One thread (the main thread, whose loop says when it is about to wait) may gather its
// events: they are written together by flush(), or as soon as kGatheredBytes are waiting,
// so a burst of events costs one write instead of one per event. Events of other threads,
// and notes on standard error, are written at once, behind the gathered ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/event.h"
#include "base/thread_lock.h"
#include "host_link/process_exit.h"

namespace trelmo {

// How a descriptor is written without blocking past a limit.
enum class OutputKind {
  Socket,  // per-call non-blocking sends
  File,    // a regular file or a block device: a write never waits for a reader
  Stream,  // a pipe, a terminal or another device: waited for with poll before each write
};
OutputKind outputKindOf(int fd);

enum class WriteOutcome { Written, Failed, Stalled };

// Writes all of `data` to `fd`, resuming after partial writes, EINTR and EAGAIN (a
// descriptor left non-blocking by the parent). Waits for the reader as long as it keeps
// taking bytes, but answers Stalled once `stallLimit` passes without any taken. A socket
// is written so that a closed peer fails the write instead of raising SIGPIPE (see
// socket_io.h). Failed: the write failed (the reader has gone).
WriteOutcome writeWithin(int fd, std::string_view data, OutputKind kind,
                         std::chrono::milliseconds stallLimit);

// How long a host may leave output unread, and what happens then.
struct OutputStall {
  // Events: pending output unread this long means the host is gone.
  std::chrono::milliseconds eventLimit{std::chrono::seconds(60)};
  // Notes on standard error: unread this long, the note is dropped, and later notes are
  // dropped at once until standard error takes a line again.
  std::chrono::milliseconds stderrLimit{std::chrono::seconds(1)};
  // Runs on the writing thread when the host has stalled. Null: exit with status 0.
  std::function<void()> onStall;
};

// outLock: one writer at a time, waited for at most a limit. (A mutex and a condition
// variable rather than std::timed_mutex, whose timed lock the thread sanitizer of the
// toolchain here does not see, so it reports every unlock.)
class OutLock {
 public:
  // False when the lock stayed held for `limit`.
  bool tryLockFor(std::chrono::milliseconds limit);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class HostOutput final : public EventSink, public ExitFlush {
 public:
  // `outputHandle`: the connected host socket in socket mode, absent in stdio mode (and
  // in socket mode until the socket is connected).
  explicit HostOutput(std::optional<int> outputHandle, int stdoutFd = 1, int stderrFd = 2,
                      OutputStall stall = {});

  // Sets the connected host socket. Called once, before any other thread starts; it never
  // changes afterwards, so every thread reads it without a lock.
  void setOutputHandle(int fd);

  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

  // One whole line under outLock; a failed write loses the event and nothing else. Waits
  // for outLock and for the host at most the stall limit each.
  void emit(const Event& event) override;
  // The `data` event, its bytes encoded straight into the line that is written.
  void emitData(const std::uint8_t* bytes, std::size_t size) override;
  // A `note` event in socket mode; in stdio mode the text and a line feed on standard
  // error, without the lock.
  void note(std::string_view text) override;

  bool socketMode() const { return outputHandle_.has_value(); }

  // From now on the calling thread's events are gathered until flush(). Called once,
  // before other threads start.
  void gatherOnThisThread();
  // Writes the gathered events, if any. Any thread.
  void flush();
  // On the way out: writes the gathered events when no other write is under way, waiting
  // for the host at most kExitWriteLimit; never waits for a lock.
  void flushBeforeExit() noexcept override;
  static constexpr std::chrono::milliseconds kExitWriteLimit{1000};

  // Gathered events are written once this many bytes wait.
  static constexpr std::size_t kGatheredBytes = 64 * 1024;

 private:
  void stalled();
  // emit() with the line's JSON made by `append(std::string&)`.
  template <typename Append>
  void emitWith(const Append& append);
  // Writes `line` under outLock; the stall handler runs when the host does not take it.
  void write(std::string_view line);
  // Writes `bytes` to the host (the socket, or standard output), outLock held.
  WriteOutcome writeToHost(std::string_view bytes, std::chrono::milliseconds limit);
  // Writes and clears pending_; pendingLock_ held.
  void writePending();

  std::optional<int> outputHandle_;
  OutputKind outputKind_ = OutputKind::Socket;
  const int stdoutFd_;
  const OutputKind stdoutKind_;
  const int stderrFd_;
  const OutputKind stderrKind_;
  const OutputStall stall_;
  OutLock outLock_;
  std::atomic<bool> stderrStuck_{false};

  bool gathering_ = false;  // set before other threads start, never changed after
  std::thread::id gatherer_;
  ThreadLock pendingLock_;  // taken before outLock
  std::string pending_;     // gathered event lines, guarded by pendingLock_
};

}  // namespace trelmo
