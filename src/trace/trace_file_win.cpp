// The trace file's system side on Windows, through the C runtime's descriptors. A file
// that is open cannot be deleted there (the runtime opens it without FILE_SHARE_DELETE), so
// it is never found removed.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace/tracer.h"

namespace trelmo::trace {

int createTraceFile(const std::string& path, std::string& error) {
  struct _stat64 st;
  if (::_stat64(path.c_str(), &st) == 0) {
    // Keep the previous run as the one older file. Windows renames onto no existing file.
    const std::string older = path + ".1";
    std::remove(older.c_str());
    if (std::rename(path.c_str(), older.c_str()) != 0) {
      error = "cannot move the earlier trace to " + older + ": " + std::strerror(errno);
      return -1;
    }
  }
  // _O_EXCL: the file is ours and new; _O_NOINHERIT: no child process gets it.
  const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    error = std::string("cannot create: ") + std::strerror(errno);
    return -1;
  }
  return fd;
}

bool RollingFile::removed() const {
  return false;
}

void RollingFile::put(std::string_view line) {
  if (fd_ < 0) return;
  // The line, then its line feed: the tracer's lock keeps another line from coming between.
  const char lineFeed = '\n';
  for (const std::string_view part : {line, std::string_view(&lineFeed, 1)}) {
    std::size_t done = 0;
    while (done < part.size()) {
      const int n = ::_write(fd_, part.data() + done, static_cast<unsigned>(part.size() - done));
      if (n <= 0) {
        // A full disk ends the trace, never the process.
        return fail("запись не удалась: ", n < 0 ? std::strerror(errno) : "ничего не записано");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  written_ += line.size() + 1;
}

}  // namespace trelmo::trace
