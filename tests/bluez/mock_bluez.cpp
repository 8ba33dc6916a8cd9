/*
 * Spawns a bus daemon and a Python mock as child processes, then drives the mock by synchronous
 * D-Bus calls. The constructor fixes the order: temporary directory, daemon, environment variable,
 * connection, mock. Each step uses what the one before it left behind. The later calls share the
 * one connection in bus_ and address org.bluez, so they need the mock running. An error reply
 * surfaces as an sdbus::Error exception in the test.
 */
#include "mock_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 15s;
// In microseconds, the unit withTimeout takes: 5 s per call.
constexpr std::uint64_t kCallLimitUs = 5'000'000;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Their chatter stays out of the test's output.
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  // argv holds pointers into copy, because posix_spawn wants mutable char*. copy must therefore
  // outlive the spawn and must not grow after this loop.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be a full path. It returns the error number
  // instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// The guard matters: kill with -1 would signal every process this user may signal, and 0 the
// test's own group. waitpid blocks until the child is gone and leaves no zombie.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

MockBluez::MockBluez(bool withMock) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/trelmo-bluez-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  dir_ = dir;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  // A session bus's policy lets the mock own org.bluez; the daemon says its address once
  // it listens.
  daemon_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=unix:path=" + dir_ + "/bus", "--print-address=1"},
                  pipeFds[1]);
  ::close(pipeFds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The address line may arrive in pieces, so it is collected up to its newline. Our copy of the
  // write end is closed by now, so a daemon that exits early gives end of file and ends the loop
  // before the 15 s are up.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  // The printed line only signals readiness; the address is rebuilt from dir_. It must be in the
  // environment before the connection below is made, and the mock inherits it through environ.
  address_ = "unix:path=" + dir_ + "/bus";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  bus_ = sdbus::createSystemBusConnection();
  // bus_ is already connected here, so startMock() can still be called later.
  if (!withMock) return;

  startMock();
}

void MockBluez::startMock() {
  mock_ = spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", "bluez5"}, -1);
  // Until the mock owns its name: it is another process starting, nothing of ours.
  auto dbus = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  // The question goes to the bus daemon itself, which answers false while org.bluez has no owner,
  // so polling early is no error.
  while (std::chrono::steady_clock::now() < deadline) {
    bool owned = false;
    dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.bluez"))
        .storeResultsTo(owned);
    if (owned) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the bluez5 mock did not start");
}

void MockBluez::stopMock() {
  end(mock_);
  // Forgetting the pid turns a second stopMock() or the destructor's end(mock_) into a no-op.
  mock_ = -1;
}

// Clients leave before the bus they use: our connection, the mock, then the daemon. rmdir takes
// only an empty directory, so the socket goes first.
MockBluez::~MockBluez() {
  bus_.reset();
  end(mock_);
  end(daemon_);
  ::unlink((dir_ + "/bus").c_str());
  ::rmdir(dir_.c_str());
}

std::string MockBluez::addAdapter(const std::string& name, const std::string& alias) {
  std::string path;
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", "/");
  proxy->callMethod("AddAdapter")
      .onInterface("org.bluez.Mock")
      .withArguments(name, alias)
      .withTimeout(kCallLimitUs)
      .storeResultsTo(path);
  return path;
}

std::string MockBluez::addDevice(const std::string& adapter, const std::string& address,
                                 const std::string& name) {
  std::string path;
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", "/");
  proxy->callMethod("AddDevice")
      .onInterface("org.bluez.Mock")
      .withArguments(adapter, address, name)
      .withTimeout(kCallLimitUs)
      .storeResultsTo(path);
  return path;
}

void MockBluez::pairDevice(const std::string& adapter, const std::string& address,
                           std::uint32_t cls) {
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", "/");
  // With no result to store, the call is sent when this temporary is destroyed at the end of the
  // statement. The cast picks the D-Bus type, a signed int32.
  proxy->callMethod("PairDevice")
      .onInterface("org.bluez.Mock")
      .withArguments(adapter, address, static_cast<std::int32_t>(cls))
      .withTimeout(kCallLimitUs);
}

void MockBluez::removeAdapter(const std::string& name) {
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", "/");
  proxy->callMethod("RemoveAdapter")
      .onInterface("org.bluez.Mock")
      .withArguments(name)
      .withTimeout(kCallLimitUs);
}

void MockBluez::setPowered(const std::string& adapterPath, bool on) {
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", adapterPath);
  proxy->callMethod("Set")
      .onInterface("org.freedesktop.DBus.Properties")
      .withArguments(std::string("org.bluez.Adapter1"), std::string("Powered"), sdbus::Variant(on))
      .withTimeout(kCallLimitUs);
}

void MockBluez::updateDevice(const std::string& path,
                             const std::map<std::string, sdbus::Variant>& props) {
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", path);
  proxy->callMethod("UpdateProperties")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments(std::string("org.bluez.Device1"), props)
      .withTimeout(kCallLimitUs);
}

bool MockBluez::hasObject(const std::string& path) {
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", "/");
  proxy->callMethod("GetManagedObjects")
      .onInterface("org.freedesktop.DBus.ObjectManager")
      .withTimeout(kCallLimitUs)
      .storeResultsTo(objects);
  return objects.count(sdbus::ObjectPath(path)) > 0;
}

int MockBluez::callCount(const std::string& path, const std::string& method) {
  // One entry per logged call: timestamp, method name, arguments.
  std::vector<sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>> calls;
  auto proxy = sdbus::createProxy(*bus_, "org.bluez", path);
  proxy->callMethod("GetCalls")
      .onInterface("org.freedesktop.DBus.Mock")
      .withTimeout(kCallLimitUs)
      .storeResultsTo(calls);
  int count = 0;
  // Only the name is compared, so calls with different arguments count together.
  for (const auto& call : calls)
    if (std::get<1>(call) == method) ++count;
  return count;
}

}  // namespace trelmo::testing
