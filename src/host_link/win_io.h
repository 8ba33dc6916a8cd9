// Windows only: reads and writes of a C runtime descriptor's handle that work the same on a
// named pipe opened for overlapped I/O (the host's), on anonymous pipes, on consoles and on
// files, with a bound on how long a write to a pipe may wait for its reader.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace trelmo {

enum class IoDirection { Read, Write };
enum class IoStatus { Done, Failed, TimedOut };

struct IoResult {
  IoStatus status = IoStatus::Failed;
  DWORD bytes = 0;  // moved, when Done
  DWORD error = 0;  // GetLastError() when Failed
};

// The handle under a C runtime descriptor, or INVALID_HANDLE_VALUE.
HANDLE handleOf(int fd);

// Whether `handle` is a pipe (named or anonymous), as opposed to a file or a console.
bool isPipe(HANDLE handle);

// One ReadFile or WriteFile of up to `size` bytes. A pipe is reached through an OVERLAPPED
// with an event of the calling thread, so that a handle opened for overlapped I/O works
// and a pending transfer is waited for at most `timeoutMs` (INFINITE: for good); one that
// outlasts it is cancelled and answered TimedOut. A transfer on a handle opened for
// synchronous I/O completes inside the call, whatever the bound. Files and consoles are
// reached plainly, so a file's own position counts. Done with 0 bytes read: the end of a
// file or console input; on a pipe, an empty message.
IoResult transfer(HANDLE handle, IoDirection direction, char* data, DWORD size, DWORD timeoutMs);

// `text` as UTF-16 for the wide Win32 calls; nothing when it is not valid UTF-8.
std::optional<std::wstring> wideFromUtf8(std::string_view text);

}  // namespace trelmo
