// Start-up of the process: mode from the command line, the host connection, the backend,
// the bridge, the reader and watchdog threads, `ready`, and then the main loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/event.h"
#include "base/main_executor.h"
#include "bluetooth/bluetooth.h"
#include "bluetooth/platform.h"
#include "host_link/idle_watchdog.h"
#include "host_link/transport.h"

namespace trelmo {

// The platform stack of a name ("macos", "bluez", "windows"), or null where the build has
// none of that name.
using PlatformStackFactory =
    std::function<std::unique_ptr<bt::BluetoothStack>(std::string_view name, Executor&)>;

// The bounds that keep a faulty or hostile host from hanging or bloating the process.
struct ProcessLimits {
  // The longest command line; longer ones are dropped with a note.
  std::size_t maxLineBytes = kMaxLineBytes;
  // Input read but not yet handled by the main thread; past either bound the reader stops
  // reading until the main thread catches up.
  std::size_t maxPendingBytes = std::size_t{8} << 20;
  std::size_t maxPendingLines = 4096;
  // How long pending output may stay unread before the host is taken as gone.
  std::chrono::milliseconds hostStall{std::chrono::seconds(60)};
  // How long a note waits for standard error before it is dropped.
  std::chrono::milliseconds stderrStall{std::chrono::seconds(1)};
  // How long the main thread has to close the channel after a termination signal.
  std::chrono::milliseconds signalGrace{std::chrono::seconds(2)};
  // The idle watchdog's checks and limit (socket mode).
  IdleBounds idle = {};
};

// What `main` builds for real and a test could build otherwise.
struct ProcessDeps {
  MainExecutor& executor;
  PlatformStackFactory platformStack;
  // The stack a run uses when nothing names one (see defaultStackName()).
  std::string_view defaultStack = "sim";
  // The value of TRELMO_STACK, or null when it is not set; empty counts as not set.
  const char* stackEnv = nullptr;
  // The value of TRELMO_SIM_WORLD, or null when it is not set; empty counts as not set.
  const char* simWorldPath = nullptr;
  // The value of TRELMO_TRACE, or null when it is not set.
  const char* traceEnvPath = nullptr;
  const MonotonicClock& clock;
  ProcessLimits limits = {};
};

// What names the Bluetooth stack of a run, the first that says something counting.
struct StackRequest {
  // The name after `--stack`: "" when `--stack` is the last argument, nothing without it.
  std::optional<std::string> argument;
  // TRELMO_STACK; null or empty when not set.
  const char* environment = nullptr;
  // TRELMO_SIM_WORLD; when set and not empty (and no name is given) it means "sim".
  const char* simWorldPath = nullptr;
  // The build's own choice.
  std::string_view buildDefault = "sim";
};

// The Bluetooth stack of this run and the note that names it to the host.
struct StackChoice {
  std::unique_ptr<bt::BluetoothStack> stack;  // null when the run cannot start
  std::string name;                           // "sim", "macos", "bluez" or "windows": ready.stack
  std::string note;   // which stack plays and, for the simulation, which world
  std::string error;  // one line saying why, when `stack` is null
};

// The names a stack may have, whether or not this build has it.
inline constexpr std::string_view kStackNames[] = {"sim", "macos", "bluez", "windows"};

// The first event: the protocol, the program's version, the stack that plays
// (`stackName`, one of kStackNames) and the optional behaviours of this build.
Event readyEvent(std::string_view stackName);

// The stack `request` names. The simulation plays the world file of TRELMO_SIM_WORLD when
// that is set and not empty, else the built-in world. A name that is unknown, or a
// platform stack this build does not have, gives no stack and an error.
StackChoice chooseStack(Executor& executor, const StackRequest& request,
                        const PlatformStackFactory& platformStack);

// The note written on the way out when commands were still waiting at the end of the
// host's input (handled without new Bluetooth work): "ввод закончился; команд после него:
// <count> — выполнены без новой работы с Bluetooth, завершаюсь".
std::string commandsAfterEndNote(std::size_t count);

// Runs the process. Never returns: the process ends by exiting (0 after printing what
// `--help` or `--version` asks for, 0 at the end of input, at the idle limit or when the
// host stops reading its output; 1 when the host socket cannot be connected; 2 when the
// world file named by TRELMO_SIM_WORLD cannot be used or the stack named is unknown or not
// built in; 3 when memory ran out where no
// single command could be given up; 128 + the signal's number on SIGTERM, SIGINT or SIGHUP).
[[noreturn]] void run(int argc, const char* const* argv, const ProcessDeps& deps);

}  // namespace trelmo
