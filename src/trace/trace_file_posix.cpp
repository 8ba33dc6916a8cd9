// The trace file's system side on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace/tracer.h"

namespace trelmo::trace {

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

bool RollingFile::removed() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void RollingFile::put(std::string_view line) {
  if (fd_ < 0) return;
  // The line and its line feed in one write, without a copy: nothing to allocate.
  char lineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lineFeed, 1}};
  const std::size_t total = line.size() + 1;
  std::size_t done = 0;
  while (done < total) {
    const std::size_t inLine = std::min(done, line.size());
    parts[0] = {const_cast<char*>(line.data()) + inLine, line.size() - inLine};
    const ssize_t n = ::writev(fd_, parts, 2);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk ends the trace, never the process.
      return fail("запись не удалась: ", n < 0 ? std::strerror(errno) : "ничего не записано");
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += done;
}

}  // namespace trelmo::trace
