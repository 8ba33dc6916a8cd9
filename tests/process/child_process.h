// A spawned trelmo-bridge with pipes on its standard streams, read with bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelmo::testing {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait = 10s;

// Reads whole lines from a descriptor, waiting with poll() at most until a deadline.
class LineReader {
 public:
  // What the descriptor carries: event lines, or anything else (standard error, --help).
  enum class Carries { events, other };

  // Event lines are also kept, as read, in a file of TRELMO_EVENT_LOG_DIR when the test
  // names one: a later test checks every line against the protocol's schema.
  explicit LineReader(int fd, Carries carries = Carries::other);
  // The next line without its line feed, or nothing at end of input or after `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kWait);
  // Everything until end of input (at most `timeout`), including an unterminated tail.
  std::string rest(std::chrono::milliseconds timeout = kWait);
  bool atEnd() const { return eof_; }
  // Reads, keeping what arrives, until end of input; false when `timeout` passed first.
  bool waitForEnd(std::chrono::milliseconds timeout = kWait);

 private:
  // Reads once, waiting at most until `deadline`; false at end of input or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buffer_;
  bool eof_ = false;
  std::shared_ptr<std::FILE> eventLog_;
};

// How a child is started besides its arguments.
struct SpawnOptions {
  // The program: the bridge, or the bridge built with small bounds.
  std::string program = TRELMO_BRIDGE_PATH;
  // Its standard input and output are left non-blocking, as some parents leave them.
  bool nonBlockingStdio = false;
  // "NAME=value" entries added to its environment (TRELMO_STACK is otherwise removed).
  std::vector<std::string> environment = {};
};

class ChildProcess {
 public:
  // Spawns the bridge with `args`; TRELMO_SIM_WORLD is removed from its environment, or
  // set to `simWorld` when given, and TRELMO_STACK is removed unless options set it.
  explicit ChildProcess(const std::vector<std::string>& args,
                        std::optional<std::string> simWorld = std::nullopt,
                        const SpawnOptions& options = {});
  ~ChildProcess();

  void writeStdin(const std::string& bytes);
  void closeStdin();
  LineReader& out() { return out_; }
  LineReader& err() { return err_; }

  // Waits for the exit (bounded; the child is killed after `timeout`) and answers its
  // status, or -1 when it did not exit by itself.
  int waitExit(std::chrono::milliseconds timeout = kWait);
  // The same without reading the child's output: a host that does not read.
  int waitExitWithoutReading(std::chrono::milliseconds timeout = kWait);
  // The raw wait status, once the child has been waited for.
  std::optional<int> rawStatus() const { return raw_; }
  // Sends `signo` to the child.
  void signal(int signo);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  LineReader out_{-1};
  LineReader err_{-1};
  std::optional<int> status_;
  std::optional<int> raw_;
};

// A listening Unix socket in a fresh temporary directory, at a path of a chosen length.
class HostSocket {
 public:
  explicit HostSocket(std::size_t pathLength = 0);
  ~HostSocket();
  const std::string& path() const { return path_; }
  // Accepts the bridge's connection (bounded); false when none came.
  bool accept(std::chrono::milliseconds timeout = kWait);
  void write(const std::string& bytes);
  // Writes `bytes` as a host that does not wait: answers how many the bridge took before
  // a write found no room for `patience`, or the bridge had gone.
  std::size_t writeUntilBlocked(const std::string& bytes, std::chrono::milliseconds patience);
  // Ends the host's side of the stream: the bridge's reader sees end of input.
  void shutdownWrite();
  LineReader& lines() { return lines_; }

 private:
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int connFd_ = -1;
  LineReader lines_{-1};
};

}  // namespace trelmo::testing
