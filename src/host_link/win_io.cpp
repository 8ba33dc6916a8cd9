#include "host_link/win_io.h"

#include <io.h>

namespace trelmo {
namespace {

// This thread's event for overlapped transfers, made once and kept for the thread's life.
HANDLE threadEvent() {
  thread_local const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

}  // namespace

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool isPipe(HANDLE handle) {
  return ::GetFileType(handle) == FILE_TYPE_PIPE;
}

IoResult transfer(HANDLE handle, IoDirection direction, char* data, DWORD size,
                  DWORD timeoutMs) {
  IoResult result;
  const bool reading = direction == IoDirection::Read;
  if (!isPipe(handle)) {
    const BOOL ok = reading ? ::ReadFile(handle, data, size, &result.bytes, nullptr)
                            : ::WriteFile(handle, data, size, &result.bytes, nullptr);
    if (ok) {
      result.status = IoStatus::Done;
    } else {
      result.error = ::GetLastError();
    }
    return result;
  }
  const HANDLE event = threadEvent();
  if (!event) {
    result.error = ::GetLastError();
    return result;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ::ResetEvent(event);
  const BOOL ok = reading ? ::ReadFile(handle, data, size, nullptr, &overlapped)
                          : ::WriteFile(handle, data, size, nullptr, &overlapped);
  if (!ok) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      // A message longer than the buffer: the rest comes with the next read.
      if (error == ERROR_MORE_DATA) {
        ::GetOverlappedResult(handle, &overlapped, &result.bytes, FALSE);
        result.status = IoStatus::Done;
        return result;
      }
      result.error = error;
      return result;
    }
    if (::WaitForSingleObject(event, timeoutMs) == WAIT_TIMEOUT) {
      // The transfer must be over before `overlapped` and the buffer go: cancelled, and
      // waited for (it may have completed meanwhile, which counts as done).
      ::CancelIoEx(handle, &overlapped);
      if (::GetOverlappedResult(handle, &overlapped, &result.bytes, TRUE)) {
        result.status = IoStatus::Done;
        return result;
      }
      result.status = IoStatus::TimedOut;
      return result;
    }
  }
  if (::GetOverlappedResult(handle, &overlapped, &result.bytes, TRUE)) {
    result.status = IoStatus::Done;
  } else if (::GetLastError() == ERROR_MORE_DATA) {
    result.status = IoStatus::Done;
  } else {
    result.error = ::GetLastError();
  }
  return result;
}

std::optional<std::wstring> wideFromUtf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                        static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace trelmo
