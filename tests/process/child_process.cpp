/*
 * Runs a child program over pipes and plays the host on a Unix socket, with every wait for input
 * bounded by a deadline. LineReader::fill() does all the reading, and the other reading methods
 * loop over it and share one buffer, so text that arrives during one call stays available to the
 * next. ChildProcess stores a status once the child has been reaped, and that decides whether the
 * destructor still has to kill it. A HostSocket listens from construction, but accept() must
 * succeed before its lines or writes are of use.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

// A write to a bridge that has gone must fail, not end the test with SIGPIPE: Linux says
// so per call, Apple systems per socket (SO_NOSIGPIPE, set on accept).
#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
// Zero adds no flag to send(), so the calls below need no second form.
constexpr int kNoSignal = 0;
#endif

namespace trelmo::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait forever". A part of a
// millisecond is dropped, so 0.9 ms left becomes 0.
int msLeft(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads errno, so it must directly follow the call that failed; calls that return their error code
// have to store it in errno first.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

LineReader::LineReader(int fd, Carries carries) : fd_(fd) {
#ifdef TRELMO_EVENT_LOG_DIR
  // For these readers eventLog_ stays empty, and fill() then skips the log.
  if (carries != Carries::events || fd < 0) return;
  // The counter separates readers within a process and the pid separates processes: the first two
  // readers of process 4120 write 4120-0.jsonl and 4120-1.jsonl.
  static std::atomic<int> readers{0};
  ::mkdir(TRELMO_EVENT_LOG_DIR, 0755);  // the first reader of a run makes it
  const std::string path = std::string(TRELMO_EVENT_LOG_DIR) + "/" + std::to_string(::getpid()) +
                           "-" + std::to_string(readers++) + ".jsonl";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "event log");
  // fclose is the deleter, so copies of a reader share the file and the last one closes it.
  eventLog_.reset(file, std::fclose);
#else
  (void)carries;
#endif
}

// Does at most one poll and one read. False can mean a time-out or the end, so callers that need
// to know which must look at eof_.
bool LineReader::fill(SteadyClock::time_point deadline) {
  if (eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, msLeft(deadline));
  if (ready <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // A read error is treated as the end of input too, so the loops above fill() cannot spin on a
  // broken descriptor.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  if (eventLog_) std::fwrite(buf, 1, static_cast<std::size_t>(n), eventLog_.get());
  return true;
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout) {
  // Fixed once for the whole call: a child that sends a few bytes at a time cannot stretch the
  // wait.
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The buffer is searched before any read, so lines stay available after the end of input. With
    // "a\nb" received, the first call gives "a", the next gives nothing, and "b" is left for
    // rest().
    const std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

bool LineReader::waitForEnd(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

std::string LineReader::rest(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (fill(deadline)) {
  }
  // Empties the buffer as it returns it, so the same text is not handed out twice.
  return std::exchange(buffer_, {});
}

// A pipe whose ends do not leak into other children (pipe2 is not on every platform).
static bool pipeCloseOnExec(int fds[2]) {
  // If another child inherited a write end, the reader would not see the end of input until that
  // child had gone as well.
  return ::pipe(fds) == 0 && ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           std::optional<std::string> simWorld, const SpawnOptions& options) {
  int in[2], out[2], err[2];
  check(pipeCloseOnExec(in) && pipeCloseOnExec(out) && pipeCloseOnExec(err), "pipe");
  if (options.nonBlockingStdio) {
    // The flag belongs to the pipe ends the child gets, as a parent would leave it.
    check(::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK) == 0 &&
              ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK) == 0,
          "O_NONBLOCK");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive the exec while the original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argStrings{options.program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last string is in place; growing argStrings later could move
  // the strings and leave argv dangling.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    // The lengths 17 and 13 include the "=", so a variable whose name merely begins the same way
    // is kept.
    if (std::strncmp(*e, "TRELMO_SIM_WORLD=", 17) != 0 &&
        std::strncmp(*e, "TRELMO_STACK=", 13) != 0)
      envStrings.emplace_back(*e);
  }
  if (simWorld) envStrings.push_back("TRELMO_SIM_WORLD=" + *simWorld);
  envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent then drops its copies of the child's ends. Holding out[1] or err[1] open would keep
  // the end of input from ever arriving.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error instead of setting errno, and check() reads errno.
  errno = rc;
  check(rc == 0, "posix_spawn");
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  out_ = LineReader(stdout_, LineReader::Carries::events);
  err_ = LineReader(stderr_);
}

ChildProcess::~ChildProcess() {
  // Without a status the child has not been reaped, so it is killed and waited for. With one, the
  // pid may already belong to another process and must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  ::close(stdout_);
  ::close(stderr_);
}

void ChildProcess::writeStdin(const std::string& bytes) {
  // The test binary must survive a child that has already gone.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A child that has gone ends the write silently; the test judges by its output and status.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeStdin() {
  ::close(stdin_);
  // Keeps the destructor from closing a descriptor number that may be in use again.
  stdin_ = -1;
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  // The child's standard output closes when it exits; what it wrote stays readable.
  int raw = 0;
  // Reading to the end also drains the pipe, so a child blocked on a full one can finish. What
  // arrives stays in out_ for later calls.
  if (!out_.waitForEnd(timeout)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &raw, 0);
    status_ = -1;
    return -1;
  }
  ::waitpid(pid_, &raw, 0);
  raw_ = raw;
  // Death by a signal gives -1, as a time-out does, but only here is raw_ set, so rawStatus()
  // tells them apart.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_;
}

int ChildProcess::waitExitWithoutReading(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = SteadyClock::now() + timeout;
  int raw = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop looks again every 10 ms until the
    // deadline.
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (SteadyClock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  raw_ = raw;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_;
}

void ChildProcess::signal(int signo) {
  ::kill(pid_, signo);
}

HostSocket::HostSocket(std::size_t pathLength) {
  char tmpl[] = "/tmp/trelmo-proc-XXXXXX";
  check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  path_ = dir_ + "/host.sock";
  // The directory takes 23 characters and the default path 33. A length of 100 gives 100 - 23 - 1
  // = 76 letters after the slash; 33 or less keeps host.sock.
  if (pathLength > path_.size())
    path_ = dir_ + "/" + std::string(pathLength - dir_.size() - 1, 'h');
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
  check(listenFd_ >= 0 && ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC) == 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so the zeroed address keeps a terminating null after the path.
  check(path_.size() < sizeof addr.sun_path, "path length");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 4) == 0, "listen");
}

HostSocket::~HostSocket() {
  if (connFd_ >= 0) ::close(connFd_);
  ::close(listenFd_);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

bool HostSocket::accept(std::chrono::milliseconds timeout) {
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  connFd_ = ::accept(listenFd_, nullptr, nullptr);
  if (connFd_ < 0) return false;
  ::fcntl(connFd_, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(connFd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  lines_ = LineReader(connFd_, LineReader::Carries::events);
  return true;
}

void HostSocket::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, kNoSignal);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::size_t HostSocket::writeUntilBlocked(const std::string& bytes,
                                          std::chrono::milliseconds patience) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_DONTWAIT affects this call alone; the socket itself stays blocking for write().
    const ssize_t n =
        ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | kNoSignal);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{connFd_, POLLOUT, 0};
      // The patience starts anew after each stall, so it limits one pause and not the whole
      // transfer.
      if (::poll(&p, 1, static_cast<int>(patience.count())) == 1) continue;
    }
    break;  // no room for `patience`, or the bridge has gone
  }
  return done;
}

void HostSocket::shutdownWrite() {
  ::shutdown(connFd_, SHUT_WR);
}

}  // namespace trelmo::testing
