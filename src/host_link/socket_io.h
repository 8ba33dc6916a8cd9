// Socket details that differ between Linux and macOS: keeping a socket from child
// processes, and making a write to a peer that has gone fail instead of raising SIGPIPE
// (Linux says so per call with MSG_NOSIGNAL, Apple systems per socket with SO_NOSIGPIPE).
#pragma once

#include <sys/socket.h>

namespace trelmo {

#ifdef MSG_NOSIGNAL
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;  // the socket carries SO_NOSIGPIPE instead
#endif

// Marks `fd` close-on-exec and, where the platform decides per socket, never to raise
// SIGPIPE. Answers false when a setting failed.
bool prepareSocket(int fd);

// A Unix-domain stream socket prepared as above, or -1.
int openUnixStreamSocket();

}  // namespace trelmo
