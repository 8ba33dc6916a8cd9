// Windows test support: the real trelmo-bridge.exe started as a child process, driven as a
// host app drives it, over its standard streams or over a named pipe the test serves.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelmo::testing {

// The full name of `file` in the folder of the running test program (where the build puts
// every program).
std::string besideThisProgram(const std::string& file);

// The lines that a reader thread takes from one handle (a pipe end of ours), kept until the
// test asks for them, and whether the stream has ended.
class LineQueue {
 public:
  explicit LineQueue(HANDLE handle);
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // The next line (without its line feed), waiting at most `limit`; nothing at the end of
  // the stream or when the limit passes.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every byte the stream carried, once it has ended (waiting at most `limit`).
  std::string allBytes(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void read();

  HANDLE handle_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;
  std::string all_;
  bool ended_ = false;
  std::thread reader_;
};

// trelmo-bridge.exe (or another program) as a child with its three standard streams on pipes
// of ours. Killed at the end of the test if still running.
class BridgeChild {
 public:
  BridgeChild(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& environment = {});
  ~BridgeChild();

  void writeLine(const std::string& line);  // to its standard input
  void closeInput();
  LineQueue& out() { return *out_; }
  LineQueue& err() { return *err_; }
  // The exit status once it has ended, waiting at most `limit`; nothing if it still runs.
  std::optional<DWORD> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  PROCESS_INFORMATION process_{};
  HANDLE input_ = nullptr;
  std::unique_ptr<LineQueue> out_;
  std::unique_ptr<LineQueue> err_;
};

// The server end of a named pipe, \\.\pipe\trelmo-test-<pid>-<n>, for one client.
class PipeHost {
 public:
  PipeHost();
  ~PipeHost();
  const std::string& path() const { return path_; }
  // Waits at most `limit` for the client; true once it has connected.
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void writeLine(const std::string& line);
  LineQueue& lines() { return *lines_; }
  // Closes our end: the client's reads see the end of the stream.
  void close();

 private:
  std::string path_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<LineQueue> lines_;
};

}  // namespace trelmo::testing
