#include "bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace trelmo::console {

namespace {

// The longest socket path the bridge accepts, in bytes.
constexpr std::size_t kMaxSocketPathBytes = 103;
constexpr const char* kWorldVariable = "TRELMO_SIM_WORLD";
// How long a bridge that ignored the end of its input gets after SIGTERM.
constexpr double kTermGraceSeconds = 1.0;
// Step of the wait for a child that closed its standard error but did not exit: rare, and
// only at the end.
constexpr auto kReapStep = std::chrono::milliseconds(20);

// Where a child closes descriptors one by one, it stops here: a soft limit can be far
// higher than anything a console opens or is given.
constexpr int kMaxDescriptorsClosed = 65536;

using Clock = std::chrono::steady_clock;

void setCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Closes every descriptor from `first` up; for a child between fork and exec.
void closeDescriptorsFrom(int first) {
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  const int last =
      limit < 0 || limit > kMaxDescriptorsClosed ? kMaxDescriptorsClosed : static_cast<int>(limit);
  for (int fd = first; fd < last; ++fd) close(fd);
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// A new owner-only directory for the socket: in TMPDIR when the path fits, else in /tmp.
bool makePrivateDirectory(std::string& directory, std::string& socketPath, std::string& error) {
  std::vector<std::string> bases;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] != '\0') {
    std::string base = tmp;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    bases.push_back(base);
  }
  bases.emplace_back("/tmp");
  for (const std::string& base : bases) {
    std::string name = base + "/trelmo-console-XXXXXX";
    if (name.size() + std::strlen("/bridge.sock") > kMaxSocketPathBytes) continue;
    if (mkdtemp(name.data()) == nullptr) {
      error = "cannot make a directory in " + base + ": " + std::strerror(errno);
      continue;
    }
    chmod(name.c_str(), S_IRWXU);
    directory = name;
    socketPath = name + "/bridge.sock";
    return true;
  }
  if (error.empty()) error = "no temporary directory with a path short enough for a socket";
  return false;
}

}  // namespace

BridgeProcess::~BridgeProcess() {
  stop(kTermGraceSeconds);
  removeSocketFiles();
}

void BridgeProcess::removeSocketFiles() {
  if (listen_ >= 0) {
    close(listen_);
    listen_ = -1;
  }
  if (!socketPath_.empty()) unlink(socketPath_.c_str());
  if (!directory_.empty()) rmdir(directory_.c_str());
  directory_.clear();
}

void BridgeProcess::closeStderr() {
  if (stderr_ >= 0) close(stderr_);
  stderr_ = -1;
}

bool BridgeProcess::start(const BridgeOptions& options, double connectTimeoutSeconds,
                          std::string& error) {
  if (!makePrivateDirectory(directory_, socketPath_, error)) return false;

  listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listen_ < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    removeSocketFiles();
    return false;
  }
  setCloseOnExec(listen_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socketPath_.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(listen_, 1) != 0) {
    error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
    removeSocketFiles();
    return false;
  }

  int errPipe[2];
  if (pipe(errPipe) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    removeSocketFiles();
    return false;
  }
  setCloseOnExec(errPipe[0]);
  setCloseOnExec(errPipe[1]);

  // Everything the child needs is built before fork.
  std::vector<std::string> args = {options.bridgePath, "--socket", socketPath_};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (options.worldFile && std::strncmp(*entry, "TRELMO_SIM_WORLD=", 17) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (options.worldFile)
    environment.push_back(std::string(kWorldVariable) + "=" + *options.worldFile);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string execFailed = "cannot start " + options.bridgePath + ": ";

  pid_ = fork();
  if (pid_ < 0) {
    error = std::string("cannot start the bridge: ") + std::strerror(errno);
    close(errPipe[0]);
    close(errPipe[1]);
    removeSocketFiles();
    return false;
  }
  if (pid_ == 0) {
    // Its own process group: Ctrl-C at the console's terminal is for the console alone.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    if (errPipe[1] == STDERR_FILENO)
      fcntl(STDERR_FILENO, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    else
      dup2(errPipe[1], STDERR_FILENO);
    // The bridge gets its three standard streams and the socket it connects itself: nothing
    // of ours, nor what we were given by whoever started us.
    closeDescriptorsFrom(STDERR_FILENO + 1);
    execve(argv[0], argv.data(), envp.data());
    const char* reason = std::strerror(errno);
    (void)!write(STDERR_FILENO, execFailed.data(), execFailed.size());
    (void)!write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(127);
  }
  close(errPipe[1]);
  stderr_ = errPipe[0];

  const Clock::time_point deadline = after(connectTimeoutSeconds);
  while (socket_ < 0) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const int ready = poll(fds, 2, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = "the bridge did not connect within " +
              std::to_string(static_cast<int>(connectTimeoutSeconds)) + " s";
      stop(kTermGraceSeconds);
      removeSocketFiles();
      return false;
    }
    if (fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t got = read(stderr_, buffer, sizeof buffer);
      if (got > 0) {
        startErrors_.append(buffer, static_cast<std::size_t>(got));
      } else {
        closeStderr();
        error = "the bridge ended before connecting (" + reap() + ")";
        removeSocketFiles();
        return false;
      }
    }
    if (fds[0].revents != 0) {
      socket_ = accept(listen_, nullptr, nullptr);
      if (socket_ >= 0) setCloseOnExec(socket_);
    }
  }
  // Nobody else may connect: the socket's name has served its purpose.
  removeSocketFiles();
  return true;
}

bool BridgeProcess::writeLine(const std::string& line) {
  if (socket_ < 0) return false;
  std::string bytes = line + "\n";
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = send(socket_, bytes.data() + written, bytes.size() - written, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::string BridgeProcess::reap() {
  if (exitStatus_) return describeStatus(*exitStatus_);
  if (pid_ <= 0) return "not started";
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitStatus_ = status;
  return describeStatus(status);
}

int BridgeProcess::stop(double graceSeconds) {
  if (socket_ >= 0) {
    shutdown(socket_, SHUT_WR);
  }
  if (pid_ > 0 && !exitStatus_) {
    // The bridge's exit closes its standard error: wait for that, then reap.
    const Clock::time_point deadline = after(graceSeconds);
    while (stderr_ >= 0) {
      pollfd fd{stderr_, POLLIN, 0};
      const int ready = poll(&fd, 1, millisecondsUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buffer[4096];
      if (read(stderr_, buffer, sizeof buffer) <= 0) closeStderr();
    }
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) {
      kill(pid_, SIGTERM);
      const Clock::time_point termDeadline = after(kTermGraceSeconds);
      while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < termDeadline) {
        std::this_thread::sleep_for(kReapStep);
      }
    }
    if (done == 0) {
      // SIGKILL cannot be caught or ignored: the bridge is gone as soon as the system has
      // taken it down, and it is waited for until then, so that no zombie is left behind.
      // A signal to the console ends the wait.
      kill(pid_, SIGKILL);
      done = waitpid(pid_, &status, 0);
    }
    if (done == pid_)
      exitStatus_ = status;
    else
      exitStatus_ = -1;
  }
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  closeStderr();
  if (!exitStatus_ || *exitStatus_ == -1) return -1;
  return WIFEXITED(*exitStatus_) ? WEXITSTATUS(*exitStatus_) : -1;
}

std::string besideThisProgram(const std::string& name, const char* argv0) {
  std::string self;
#if defined(__APPLE__)
  char path[PATH_MAX];
  std::uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) == 0) self = path;
#else
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) self.assign(path, static_cast<std::size_t>(length));
#endif
  if (self.empty() && argv0 != nullptr && std::strchr(argv0, '/') != nullptr) self = argv0;
  const std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) return name;
  return self.substr(0, slash + 1) + name;
}

}  // namespace trelmo::console
