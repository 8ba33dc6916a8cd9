// The trace: one JSON line per step of the process, written while it runs, for the
// person who has to find out afterwards why a phone did not connect. Off unless asked
// for; then the decorators around the stack, the event sink and the command target, and
// the bridge's delayed work, write through one Tracer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_lock.h"
#include "trace/record.h"

namespace trelmo::trace {

// The version of the record layout (docs/trace.md); every file's first record names it.
inline constexpr int kFormatVersion = 1;

// A trace file is rolled over to "<path>.1" before it would pass this size, so a trace
// never takes more than twice this on disk.
inline constexpr std::uint64_t kFileLimitBytes = 8u << 20;

// Where trace lines go. Calls are serialised by the Tracer.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Writes one line; `line` holds no line feed. Never fails: a lost line is lost.
  virtual void writeLine(std::string_view line) = 0;
  // The same for a line stamped `at` (its `ms`): a sink that begins a new part before it
  // dates the part's header no later than that line.
  virtual void writeStamped(std::string_view line, std::chrono::nanoseconds at) {
    (void)at;
    writeLine(line);
  }
};

class Tracer {
 public:
  // Monotonic time since the trace began.
  using Clock = std::function<std::chrono::nanoseconds()>;

  Tracer(TraceSink& sink, Clock clock, bool withData)
      : sink_(sink), clock_(std::move(clock)), withData_(withData) {}

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Whether payload bytes are recorded (--trace-data).
  bool withData() const { return withData_; }

  // Writes `record` now, from any thread. It is stamped once the lock is taken, so the
  // records of a file are in the order of their times. A record there is no memory for is
  // lost, never the process.
  void write(const Record& record);

  // The exit's record, written on the way out of the process: skipped when the exiting
  // thread itself holds the lock (its own write was cut short by the exit), and waited for
  // at most kExitWait when another thread holds it. False when it was not written.
  bool writeOnExit(const Record& record) noexcept;
  static constexpr std::chrono::milliseconds kExitWait{1000};

  // Time since the trace began.
  std::chrono::nanoseconds now() const { return clock_(); }

  // The record as its line, stamped now, without writing it.
  std::string line(const Record& record) const;

  // The current attempt epoch, added to the records that ask for it; 0 before the first.
  void setEpoch(std::int64_t epoch) { epoch_.store(epoch, std::memory_order_relaxed); }
  std::int64_t epoch() const { return epoch_.load(std::memory_order_relaxed); }

  // A record held back (stamped now) until the next record is written, so that it comes
  // out only when something follows it: a delayed block's "run" precedes what the block
  // did, and is replaced by "dropped" when the block finds itself stale.
  void holdBack(const Record& record);
  // Writes the held record, if any.
  void releaseHeld();
  // Forgets the held record, if any.
  void discardHeld();

  // A fresh number for naming an object or a delayed block in the trace.
  std::int64_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void compose(std::string& out, const Record& record, std::chrono::nanoseconds at) const;
  // Writes the held record and then `record`, stamped now; lock_ held.
  void writeLocked(const Record& record);
  // Writes the held record, if any; lock_ held.
  void releaseHeldLocked();

  TraceSink& sink_;
  Clock clock_;
  const bool withData_;
  std::atomic<std::int64_t> epoch_{0};
  std::atomic<std::int64_t> nextId_{1};
  ThreadLock lock_;
  std::string line_;  // the line being written, reused; guarded by lock_
  std::optional<std::string> held_;
  std::chrono::nanoseconds heldAt_{0};
};

// The file sink: created fresh with owner-only permissions; a trace already at the path
// (an earlier run) is moved to "<path>.1" first. Before a line would take the file past
// its limit, the file is moved to "<path>.1" (replacing the older one) and a new file
// begins, with a header of its own. Lines are written at once, unbuffered, so an exit or
// a crash loses nothing that was written.
class RollingFile final : public TraceSink {
 public:
  // The header line that begins each file; `part` counts files from 1, `at` is the time of
  // the line that follows it (0 for the first file, which begins with the trace).
  using Header = std::function<std::string(int part, std::chrono::nanoseconds at)>;

  // Null, with `error` saying why, when the file cannot be created.
  static std::unique_ptr<RollingFile> open(const std::string& path, std::uint64_t limitBytes,
                                           Header header, std::string& error);
  ~RollingFile() override;

  void writeLine(std::string_view line) override;
  void writeStamped(std::string_view line, std::chrono::nanoseconds at) override;

  int part() const { return part_; }

  // Told once, with why (in Russian), when the trace stops: a write failed (a full disk),
  // the file was removed, or the next file of a roll-over could not be made. The process
  // goes on without a trace. Called where the failure happens, from any thread writing a
  // line, under the tracer's lock: it must not write a trace line itself.
  using Failure = std::function<void(std::string why)>;
  void onFailure(Failure report) { onFailure_ = std::move(report); }

 private:
  RollingFile(std::string path, std::uint64_t limitBytes, Header header, int fd)
      : path_(std::move(path)), limit_(limitBytes), header_(std::move(header)), fd_(fd) {}

  void put(std::string_view line);
  void roll(std::chrono::nanoseconds at);
  // Stops the trace and reports why (`what` and its `detail`), once.
  void fail(std::string_view what, std::string_view detail = {});
  // Whether the file has been removed from its directory (a write to it still succeeds).
  bool removed() const;

  const std::string path_;
  const std::uint64_t limit_;
  Header header_;
  int fd_;
  std::uint64_t written_ = 0;
  int part_ = 1;
  std::chrono::nanoseconds lastAt_{0};
  Failure onFailure_;
  // Lines since the file was last checked for removal; checked every kRemovalCheckLines.
  static constexpr unsigned kRemovalCheckLines = 256;
  unsigned sinceRemovalCheck_ = 0;
};

// Creates `path` for writing, owner-only, after moving any file already there to
// "<path>.1". Answers the descriptor, or -1 with `error` set.
int createTraceFile(const std::string& path, std::string& error);

}  // namespace trelmo::trace
