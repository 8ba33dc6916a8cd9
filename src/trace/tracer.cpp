#include "trace/tracer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace trelmo::trace {

void Tracer::compose(std::string& out, const Record& record, std::chrono::nanoseconds at) const {
  out.append("{\"k\":");
  appendJsonString(out, record.kind());
  out.append(",\"ms\":");
  appendMillis(out, at.count());
  if (record.wantsEpoch()) {
    if (const std::int64_t e = epoch(); e > 0) {
      out.append(",\"ep\":");
      out.append(std::to_string(e));
    }
  }
  if (!record.fields().empty()) {
    out.push_back(',');
    out.append(record.fields());
  }
  // Room for it is kept within the record's bound.
  if (record.isTruncated()) out.append(",\"truncated\":true");
  out.push_back('}');
}

std::string Tracer::line(const Record& record) const {
  std::string out;
  compose(out, record, clock_());
  return out;
}

void Tracer::releaseHeldLocked() {
  if (!held_) return;
  sink_.writeStamped(*held_, heldAt_);
  held_.reset();
}

void Tracer::writeLocked(const Record& record) {
  // Nothing thrown may leave with the lock held: an exit on the way would meet it.
  try {
    releaseHeldLocked();
    const std::chrono::nanoseconds at = clock_();
    line_.clear();
    compose(line_, record, at);
    sink_.writeStamped(line_, at);
  } catch (const std::bad_alloc&) {
    // The record is lost; the bridge goes on.
  }
  // A record is bounded, but its buffer is not kept at the largest one for the whole run.
  if (line_.capacity() > (64u << 10)) std::string().swap(line_);
}

void Tracer::write(const Record& record) {
  std::lock_guard<ThreadLock> lock(lock_);
  writeLocked(record);
}

bool Tracer::writeOnExit(const Record& record) noexcept {
  if (lock_.heldByThisThread()) return false;
  if (!lock_.tryLockFor(kExitWait)) return false;
  writeLocked(record);
  lock_.unlock();
  return true;
}

void Tracer::holdBack(const Record& record) {
  std::lock_guard<ThreadLock> lock(lock_);
  try {
    releaseHeldLocked();
    heldAt_ = clock_();
    std::string text;
    compose(text, record, heldAt_);
    held_ = std::move(text);
  } catch (const std::bad_alloc&) {
  }
}

void Tracer::releaseHeld() {
  std::lock_guard<ThreadLock> lock(lock_);
  try {
    releaseHeldLocked();
  } catch (const std::bad_alloc&) {
  }
}

void Tracer::discardHeld() {
  std::lock_guard<ThreadLock> lock(lock_);
  held_.reset();
}

std::unique_ptr<RollingFile> RollingFile::open(const std::string& path, std::uint64_t limitBytes,
                                               Header header, std::string& error) {
  const int fd = createTraceFile(path, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<RollingFile> file(new RollingFile(path, limitBytes, std::move(header), fd));
  file->put(file->header_(file->part_, std::chrono::nanoseconds{0}));
  return file;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::writeLine(std::string_view line) {
  writeStamped(line, lastAt_);
}

void RollingFile::writeStamped(std::string_view line, std::chrono::nanoseconds at) {
  lastAt_ = at;
  if (fd_ < 0) return;
  if (++sinceRemovalCheck_ >= kRemovalCheckLines) {
    sinceRemovalCheck_ = 0;
    if (removed()) return fail("файл удалён");
  }
  if (written_ + line.size() + 1 > limit_) roll(at);
  put(line);
}

void RollingFile::fail(std::string_view what, std::string_view detail) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!onFailure_) return;
  try {
    std::string why(what);
    why.append(detail);
    onFailure_(std::move(why));
  } catch (const std::bad_alloc&) {
    // No memory to say so: the trace has stopped all the same.
  }
}

void RollingFile::roll(std::chrono::nanoseconds at) {
  ::close(fd_);
  fd_ = -1;
  written_ = 0;
  ++part_;
  try {
    std::string error;
    fd_ = createTraceFile(path_, error);
    if (fd_ < 0) return fail("следующий файл не создан: ", error);
    put(header_(part_, at));
  } catch (const std::bad_alloc&) {
    // No memory for the file's name or its header: the trace goes on in whatever came of it.
  }
}

}  // namespace trelmo::trace
