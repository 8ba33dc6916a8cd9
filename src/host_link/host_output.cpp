#include "host_link/host_output.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/utf8.h"
#include "host_link/event_writer.h"
#include "host_link/process_exit.h"

namespace trelmo {

bool OutLock::tryLockFor(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!released_.wait_for(lock, limit, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void OutLock::unlock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

HostOutput::HostOutput(std::optional<int> outputHandle, int stdoutFd, int stderrFd,
                       OutputStall stall)
    : outputHandle_(outputHandle),
      stdoutFd_(stdoutFd),
      stdoutKind_(outputKindOf(stdoutFd)),
      stderrFd_(stderrFd),
      stderrKind_(outputKindOf(stderrFd)),
      stall_(std::move(stall)) {
  if (outputHandle_) outputKind_ = outputKindOf(*outputHandle_);
}

void HostOutput::setOutputHandle(int fd) {
  outputHandle_ = fd;
  outputKind_ = outputKindOf(fd);
}

void HostOutput::stalled() {
  if (stall_.onStall) {
    stall_.onStall();
    return;
  }
  exitProcess(0, "host stopped reading");  // as at the end of the host's input
}

void HostOutput::gatherOnThisThread() {
  gatherer_ = std::this_thread::get_id();
  gathering_ = true;
}

template <typename Append>
void HostOutput::emitWith(const Append& append) {
  // A buffer kept after a very large event is given back rather than held for good.
  constexpr std::size_t kKeptLineBytes = 1 << 20;
  if (gathering_ && std::this_thread::get_id() == gatherer_) {
    std::lock_guard<ThreadLock> lock(pendingLock_);
    const std::size_t mark = pending_.size();
    try {
      append(pending_);
      pending_.push_back('\n');
    } catch (...) {
      pending_.resize(mark);  // no half-written event for the next one to run into
      throw;
    }
    if (pending_.size() >= kGatheredBytes) writePending();
    return;
  }
  // The line is built before any lock so that the locks cover the write alone, in a buffer
  // of the calling thread that is reused from event to event.
  thread_local std::string line;
  line.clear();
  append(line);
  line.push_back('\n');
  if (gathering_) {
    // Behind what the gathering thread has waiting.
    std::lock_guard<ThreadLock> lock(pendingLock_);
    if (!pending_.empty()) writePending();
    write(line);
  } else {
    write(line);
  }
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
}

void HostOutput::emit(const Event& event) {
  emitWith([&event](std::string& out) { appendEventJson(out, event); });
}

void HostOutput::emitData(const std::uint8_t* bytes, std::size_t size) {
  emitWith([bytes, size](std::string& out) { appendDataEventJson(out, bytes, size); });
}

void HostOutput::flush() {
  if (!gathering_) return;
  std::lock_guard<ThreadLock> lock(pendingLock_);
  if (!pending_.empty()) writePending();
}

void HostOutput::flushBeforeExit() noexcept {
  if (!gathering_) return;
  // Held by this very thread: its write was cut short by the exit (a stalled host). Held
  // by another: a write is under way. Either way the gathered events stay unwritten.
  if (pendingLock_.heldByThisThread()) return;
  std::unique_lock<ThreadLock> lock(pendingLock_, std::try_to_lock);
  if (!lock.owns_lock() || pending_.empty()) return;
  // Every write to the host holds pendingLock_ while gathering, so outLock is free.
  if (!outLock_.tryLockFor(std::chrono::milliseconds(0))) return;
  writeToHost(pending_, kExitWriteLimit);
  pending_.clear();
  outLock_.unlock();
}

void HostOutput::writePending() {
  constexpr std::size_t kKeptPendingBytes = 4 * kGatheredBytes;
  write(pending_);
  pending_.clear();
  if (pending_.capacity() > kKeptPendingBytes) std::string().swap(pending_);
}

void HostOutput::write(std::string_view line) {
  // Whoever holds the lock is writing to the host; when it cannot finish within the stall
  // limit, the host is not reading.
  if (!outLock_.tryLockFor(stall_.eventLimit)) {
    stalled();
    return;
  }
  // Standard output is written unbuffered, so the line is flushed once written. A failed
  // write loses the events in it.
  if (writeToHost(line, stall_.eventLimit) == WriteOutcome::Stalled) {
    stalled();  // in the process: exits holding the lock
  }
  outLock_.unlock();
}

WriteOutcome HostOutput::writeToHost(std::string_view bytes, std::chrono::milliseconds limit) {
  return outputHandle_ ? writeWithin(*outputHandle_, bytes, outputKind_, limit)
                       : writeWithin(stdoutFd_, bytes, stdoutKind_, limit);
}

void HostOutput::note(std::string_view text) {
  if (outputHandle_) {
    emit(Event("note").text("text", std::string(text)));
    return;
  }
  // Events gathered before the note go out before it, as they were made before it.
  flush();
  std::string line;
  line.reserve(text.size() + 1);
  utf8::appendRepaired(line, text);
  line.push_back('\n');
  const auto limit = stderrStuck_.load(std::memory_order_relaxed) ? std::chrono::milliseconds(0)
                                                                  : stall_.stderrLimit;
  const WriteOutcome outcome = writeWithin(stderrFd_, line, stderrKind_, limit);
  if (outcome != WriteOutcome::Failed) {
    stderrStuck_.store(outcome == WriteOutcome::Stalled, std::memory_order_relaxed);
  }
}

}  // namespace trelmo
