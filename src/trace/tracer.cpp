#include "trace/tracer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trelmo::trace {

std::string Tracer::compose(const Record& record) const {
  std::string out;
  out.reserve(record.fields().size() + 48);
  out.append("{\"k\":");
  appendJsonString(out, record.kind());
  out.append(",\"ms\":");
  appendMillis(out, clock_().count());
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
  out.push_back('}');
  return out;
}

std::string Tracer::line(const Record& record) const {
  return compose(record);
}

void Tracer::write(const Record& record) {
  std::string text = compose(record);
  std::lock_guard<std::mutex> lock(lock_);
  if (held_) {
    sink_.writeLine(*held_);
    held_.reset();
  }
  sink_.writeLine(text);
}

void Tracer::holdBack(const Record& record) {
  std::string text = compose(record);
  std::lock_guard<std::mutex> lock(lock_);
  if (held_) sink_.writeLine(*held_);
  held_ = std::move(text);
}

void Tracer::releaseHeld() {
  std::lock_guard<std::mutex> lock(lock_);
  if (!held_) return;
  sink_.writeLine(*held_);
  held_.reset();
}

void Tracer::discardHeld() {
  std::lock_guard<std::mutex> lock(lock_);
  held_.reset();
}

int createTraceFile(const std::string& path, std::string& error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // Keep the previous run as the one older file; never write through a link.
    const std::string older = path + ".1";
    if (::rename(path.c_str(), older.c_str()) != 0) {
      error = "cannot move the earlier trace to " + older + ": " + std::strerror(errno);
      return -1;
    }
  }
  // O_EXCL: the file is ours, new, and never a link someone left at the path.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = std::string("cannot create: ") + std::strerror(errno);
    return -1;
  }
  return fd;
}

std::unique_ptr<RollingFile> RollingFile::open(const std::string& path, std::uint64_t limitBytes,
                                               Header header, std::string& error) {
  const int fd = createTraceFile(path, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<RollingFile> file(new RollingFile(path, limitBytes, std::move(header), fd));
  file->put(file->header_(file->part_));
  return file;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::writeLine(std::string_view line) {
  if (fd_ < 0) return;
  if (written_ + line.size() + 1 > limit_) roll();
  put(line);
}

void RollingFile::put(std::string_view line) {
  if (fd_ < 0) return;
  buffer_.assign(line);
  buffer_.push_back('\n');
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a full disk loses the line, never the process
    done += static_cast<std::size_t>(n);
  }
  written_ += done;
  // A large line must not keep its buffer for the rest of the run.
  if (buffer_.capacity() > 64u << 10) std::string().swap(buffer_);
}

void RollingFile::roll() {
  ::close(fd_);
  std::string error;
  fd_ = createTraceFile(path_, error);
  written_ = 0;
  ++part_;
  if (fd_ >= 0) put(header_(part_));
}

}  // namespace trelmo::trace
