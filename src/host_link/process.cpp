#include "host_link/process.h"

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bridge/bridge.h"
#include "host_link/command_dispatch.h"
#include "host_link/host_output.h"
#include "host_link/idle_watchdog.h"
#include "host_link/process_exit.h"
#include "host_link/transport.h"

namespace trelmo {
namespace {

constexpr int kExitConnectFailed = 1;
constexpr int kExitBadWorldFile = 2;

// The host's `ready` names "macos" on every platform: the host app relies on that value.
constexpr std::string_view kReadyBackend = "macos";

// The note after `ready`: the simulated stack is followed by its world, a file name as
// given in TRELMO_SIM_WORLD or "built-in".
constexpr std::string_view kSimulatedStackNote = "стек Bluetooth: симуляция, мир ";
constexpr std::string_view kPlatformStackNote = "стек Bluetooth: macOS (IOBluetooth)";

// Host commands forwarded to the one Bridge.
class BridgeCommands final : public CommandTarget {
 public:
  explicit BridgeCommands(Bridge& bridge) : bridge_(bridge) {}
  void scan(std::int64_t seconds) override { bridge_.scan(seconds); }
  void stopScan() override { bridge_.stopScan(); }
  void pair(const std::string& address) override { bridge_.pair(address); }
  void connect(const std::string& address, bool autoReconnect) override {
    bridge_.connect(address, /*repairing=*/false, /*retried=*/false, /*fromApp=*/true,
                    autoReconnect);
  }
  void send(std::string_view base64) override { bridge_.send(base64); }
  void disconnect() override { bridge_.disconnect(); }

 private:
  Bridge& bridge_;
};

}  // namespace

StackChoice chooseStack(Executor& executor, const char* simWorldPath,
                        const PlatformStackFactory& platformStack) {
  StackChoice choice;
  if (simWorldPath) {
    sim::WorldLoad load = sim::loadWorldFile(simWorldPath);
    if (!load.world) {
      choice.error = "trelmo-bridge: world file " + std::string(simWorldPath) + ": " + load.error;
      return choice;
    }
    choice.stack = std::make_unique<sim::SimStack>(executor, std::move(*load.world));
    choice.note = std::string(kSimulatedStackNote) + simWorldPath;
    return choice;
  }
  if (platformStack) choice.stack = platformStack(executor);
  if (choice.stack) {
    choice.note = kPlatformStackNote;
    return choice;
  }
  choice.stack = std::make_unique<sim::SimStack>(executor, sim::defaultWorld());
  choice.note = std::string(kSimulatedStackNote) + "built-in";
  return choice;
}

void run(int argc, const char* const* argv, const ProcessDeps& deps) {
  // A host that has gone away must fail our writes, not kill us: the reader's end of
  // input ends the process with status 0.
  ::signal(SIGPIPE, SIG_IGN);

  // Process-wide state first, in its order: outLock and outputHandle (absent for now) live
  // in the output, then lastCommandAt (the idle time counts from here), the channel flag
  // and the bridge. Everything lives until the process exits; nothing is ever destroyed.
  auto* output = new HostOutput(std::nullopt);
  auto* lastCommandAt = new LastCommandTime(deps.clock.now());
  auto* channelFlag = new ChannelOpenFlag();
  StackChoice choice = chooseStack(deps.executor, deps.simWorldPath, deps.platformStack);
  if (!choice.stack) {
    output->note(choice.error);  // no host socket yet: standard error
    exitProcess(kExitBadWorldFile);
  }
  auto* bridge = new std::shared_ptr<Bridge>(
      Bridge::create(deps.executor, *choice.stack.release(), *output, *channelFlag));

  const std::optional<std::string> socketPath = socketPathFromArgs(argc, argv);
  std::optional<int> outputHandle;
  if (socketPath) {
    outputHandle = connectToApp(*socketPath);
    if (!outputHandle) {
      output->note(std::string(kConnectFailedNote) + *socketPath);  // standard error
      exitProcess(kExitConnectFailed);
    }
    output->setOutputHandle(*outputHandle);  // before any other thread starts
  }

  auto* commands = new BridgeCommands(**bridge);
  auto* handler = new CommandHandler(deps.executor, *commands, *output, *lastCommandAt, deps.clock);
  const LineHandler onLine = [handler](std::string_view line) { handler->handle(line); };

  // `ready` goes out before any reader starts, so even a host whose input ends at once
  // has been told that the bridge started.
  output->emit(Event("ready").text("backend", std::string(kReadyBackend)));
  // `ready` stays the same for every stack; the note right after it tells a host (or the
  // person reading its log) whether the simulation plays, and which world.
  output->note(choice.note);

  if (outputHandle) {
    const int fd = *outputHandle;
    std::thread([fd, onLine] { runSocketReader(fd, onLine); }).detach();
    auto* watchdog = new IdleWatchdog(deps.clock, *lastCommandAt, *channelFlag);
    std::thread([watchdog, output] { watchdog->run(*output); }).detach();
  } else {
    std::thread([onLine] { runStdinReader(STDIN_FILENO, onLine); }).detach();
  }

  deps.executor.run();
  exitProcess(0);  // run() does not return
}

}  // namespace trelmo
