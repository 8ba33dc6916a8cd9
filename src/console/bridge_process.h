// The bridge as the console's child: a private socket directory, the bridge started with
// --socket on it, and an orderly end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace trelmo::console {

struct BridgeOptions {
  std::string bridgePath;
  std::optional<std::string> worldFile;  // set as TRELMO_SIM_WORLD for the bridge
  std::vector<std::string> extraArgs;    // passed on after --socket <path>
};

class BridgeProcess {
 public:
  BridgeProcess() = default;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  // Ends the bridge (as `stop`) and removes the socket and its directory.
  ~BridgeProcess();

  // Listens on a fresh socket in a new owner-only directory, starts the bridge and waits
  // (at most `connectTimeoutSeconds`) for it to connect. On failure answers false with
  // `error` set; whatever the bridge wrote to its standard error is in `bridgeErrors()`.
  bool start(const BridgeOptions& options, double connectTimeoutSeconds, std::string& error);

  // The connected socket (commands out, events in).
  int socketFd() const { return socket_; }
  // The read end of the bridge's standard error; -1 once it ended.
  int stderrFd() const { return stderr_; }
  void closeStderr();
  const std::string& socketPath() const { return socketPath_; }
  const std::string& bridgeErrors() const { return startErrors_; }

  // Writes a whole line (a line feed is added); false when the bridge is gone.
  bool writeLine(const std::string& line);

  // Closes our side so the bridge sees the end of its input and exits; waits at most
  // `graceSeconds`, then terminates it, and kills it when it still runs a second later.
  // Answers its exit status, or -1 when it had to be ended by a signal; a second call
  // answers the first one's result.
  int stop(double graceSeconds);
  // Reaps a bridge that ended by itself; answers its wait status as a text ("status 0").
  std::string reap();

 private:
  void removeSocketFiles();

  pid_t pid_ = -1;
  int listen_ = -1;
  int socket_ = -1;
  int stderr_ = -1;
  std::string directory_;
  std::string socketPath_;
  std::string startErrors_;
  std::optional<int> exitStatus_;
};

// The path of a program named `name` beside the running executable, or `name` when the
// executable's own path is unknown.
std::string besideThisProgram(const std::string& name, const char* argv0);

}  // namespace trelmo::console
