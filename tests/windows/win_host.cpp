/*
 * Runs a bridge program as a child process and exchanges lines with it. BridgeChild puts the
 * child's three standard streams on pipes, while PipeHost serves a named pipe that the child can
 * join as a client. Both send through writeAll on the test's thread and receive through a
 * LineQueue, whose own thread reads a handle, cuts the bytes into lines and wakes whoever waits in
 * next or allBytes. A PipeHost has lines to read only after accept has succeeded.
 */
#include "win_host.h"

#include <atomic>
#include <stdexcept>

#include "host_link/win_io.h"

namespace trelmo::testing {
namespace {

std::wstring wide(const std::string& text) {
  return wideFromUtf8(text).value_or(std::wstring());
}

// One argument quoted as the C runtime splits a command line.
std::string quoted(const std::string& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled, with one more to escape
    // the quote itself. So a\"b becomes "a\\\"b", while the backslash in "a b\c" stays single.
    out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, '\\');
  out.push_back('"');
  return out;
}

void writeAll(HANDLE handle, const std::string& bytes) {
  std::string copy = bytes;
  std::size_t done = 0;
  // A transfer may take only part of the bytes, so the loop goes on from `done`. The 20 s bound
  // holds for each transfer, not for the whole text.
  while (done < copy.size()) {
    const IoResult r = transfer(handle, IoDirection::Write, copy.data() + done,
                                static_cast<DWORD>(copy.size() - done), 20000);
    if (r.status != IoStatus::Done || r.bytes == 0) throw std::runtime_error("write failed");
    done += r.bytes;
  }
}

}  // namespace

std::string besideThisProgram(const std::string& file) {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, n);
  // Keeps the separator, so the file name can be appended directly: C:\t\a.exe leaves C:\t\.
  path.erase(path.find_last_of("\\/") + 1);
  return path + file;
}

// The thread starts in the initializer list and uses the other members at once, so reader_ has to
// stay the last member declared in the class.
LineQueue::LineQueue(HANDLE handle) : handle_(handle), reader_([this] { read(); }) {}

LineQueue::~LineQueue() {
  ::CancelIoEx(handle_, nullptr);
  ::CloseHandle(handle_);
  reader_.join();
}

void LineQueue::read() {
  char chunk[4096];
  for (;;) {
    const IoResult r = transfer(handle_, IoDirection::Read, chunk, sizeof chunk, INFINITE);
    // On a pipe, zero bytes can come from an empty write by the other side and do not mean the
    // end; on other handles they do.
    if (r.status != IoStatus::Done || (r.bytes == 0 && !isPipe(handle_))) break;
    std::lock_guard<std::mutex> lock(mutex_);
    all_.append(chunk, r.bytes);
    partial_.append(chunk, r.bytes);
    // One read may hold several lines or a piece of one: "ab\ncd" queues "ab" and keeps "cd" for
    // the next chunk. A last piece without a line feed never becomes a line, but allBytes still
    // has it.
    for (std::size_t lf; (lf = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, lf));
      partial_.erase(0, lf + 1);
    }
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

std::optional<std::string> LineQueue::next(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return !lines_.empty() || ended_; });
  // Tests the queue, not ended_, so lines that came before the end are still handed out after it.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::string LineQueue::allBytes(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return ended_; });
  // When the limit passes first, this is what has arrived so far. Lines already taken by next are
  // included.
  return all_;
}

BridgeChild::BridgeChild(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment) {
  // Every pipe end starts out inheritable, and ours are taken back below. A child holding a copy
  // of input_ would keep its own standard input open and never see it end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn, childOut, childErr, ourOut, ourErr;
  if (!::CreatePipe(&childIn, &input_, &inherit, 0) ||
      !::CreatePipe(&ourOut, &childOut, &inherit, 0) ||
      !::CreatePipe(&ourErr, &childErr, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  // Our ends stay ours.
  for (const HANDLE h : {input_, ourOut, ourErr}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);

  std::string line = quoted(program);
  for (const auto& arg : args) line += " " + quoted(arg);
  // CreateProcessW may write into the command line, so it needs a buffer that can be changed.
  std::wstring commandLine = wide(line);

  // The environment block: ours, with `environment` set over it.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // The search starts at 1 because Windows keeps entries such as =C:=C:\dir, whose name is
      // "=C:".
      const std::size_t eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : environment) vars[wide(name)] = wide(value);
  std::wstring block;
  for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
  // Each entry ends in a NUL, and one more NUL ends the block.
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childIn;
  startup.hStdOutput = childOut;
  startup.hStdError = childErr;
  const BOOL started =
      ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process_);
  // Our copies of the child's ends must go, or ourOut and ourErr would not reach their end when
  // the child exits.
  for (const HANDLE h : {childIn, childOut, childErr}) ::CloseHandle(h);
  if (!started) throw std::runtime_error("CreateProcess failed for " + program);
  out_ = std::make_unique<LineQueue>(ourOut);
  err_ = std::make_unique<LineQueue>(ourErr);
}

BridgeChild::~BridgeChild() {
  // The child is ended before the queues are destroyed, so its pipe ends are closed by the time
  // their readers are joined.
  if (::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.hProcess, 99);
    ::WaitForSingleObject(process_.hProcess, INFINITE);
  }
  if (input_) ::CloseHandle(input_);
  out_.reset();
  err_.reset();
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
}

void BridgeChild::writeLine(const std::string& line) {
  writeAll(input_, line + "\n");
}

void BridgeChild::closeInput() {
  ::CloseHandle(input_);
  input_ = nullptr;
}

std::optional<DWORD> BridgeChild::exitStatus(std::chrono::milliseconds limit) {
  if (::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(process_.hProcess, &status);
  return status;
}

PipeHost::PipeHost() {
  static std::atomic<int> serial{0};
  path_ = "\\\\.\\pipe\\trelmo-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(serial++);
  // Overlapped mode lets accept give up after its limit and lets a write proceed while the
  // reader's read is pending on the same pipe.
  pipe_ = ::CreateNamedPipeW(wide(path_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                             nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipe failed");
}

PipeHost::~PipeHost() {
  close();
}

bool PipeHost::accept(std::chrono::milliseconds limit) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ::ConnectNamedPipe(pipe_, &overlapped) != 0;
  if (!connected) {
    const DWORD error = ::GetLastError();
    // The client may connect between the pipe's creation and this call; Windows reports that as an
    // error, but it is a success.
    if (error == ERROR_PIPE_CONNECTED) {
      connected = true;
    } else if (error == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(limit.count())) ==
          WAIT_OBJECT_0) {
        DWORD ignored = 0;
        connected = ::GetOverlappedResult(pipe_, &overlapped, &ignored, FALSE) != 0;
      } else {
        ::CancelIoEx(pipe_, &overlapped);
        // The cancelled request can still write to `overlapped`, which lives on this stack frame,
        // so the call below waits until it has finished.
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE);
      }
    }
  }
  ::CloseHandle(overlapped.hEvent);
  if (connected) {
    // The reader owns a handle of its own to the same pipe end.
    HANDLE own = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), pipe_, ::GetCurrentProcess(), &own, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    lines_ = std::make_unique<LineQueue>(own);
  }
  return connected;
}

void PipeHost::writeLine(const std::string& line) {
  writeAll(pipe_, line + "\n");
}

void PipeHost::close() {
  // The destructor calls this again after an explicit close. Disconnecting cuts the client off
  // even though the reader still holds its duplicate handle, and drops bytes the client has not
  // read yet.
  if (pipe_ == INVALID_HANDLE_VALUE) return;
  ::DisconnectNamedPipe(pipe_);
  ::CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

}  // namespace trelmo::testing
