/*
 * Opens a Unix stream socket and hands it out only once prepared.
 */
#include "host_link/socket_io.h"

#include <fcntl.h>
#include <unistd.h>

namespace trelmo {

bool prepareSocket(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
  return true;
}

int openUnixStreamSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // prepareSocket leaves fd open on failure, and the caller sees only -1.
  if (!prepareSocket(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace trelmo
