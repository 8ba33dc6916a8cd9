#include "app/process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "app/bridge_commands.h"
#include "app/command_line.h"
#include "app/process_trace.h"
#include "base/channel_open_flag.h"
#include "base/input_end.h"
#include "base/json_text.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bluetooth/tracing_stack.h"
#include "bridge/bridge.h"
#include "host_link/command_dispatch.h"
#include "host_link/host_output.h"
#include "host_link/host_trace.h"
#include "host_link/idle_watchdog.h"
#include "host_link/input_backlog.h"
#include "host_link/last_command_time.h"
#include "host_link/process_exit.h"
#include "host_link/signals.h"
#include "host_link/transport.h"

namespace trelmo {
namespace {

constexpr int kExitConnectFailed = 1;
// The world file cannot be used, or the stack named is unknown or not built in.
constexpr int kExitBadStack = 2;

// The host's `ready` names "macos" on every platform: the host app relies on that value.
constexpr std::string_view kReadyBackend = "macos";

// The note after `ready`: the simulated stack is followed by its world, a file name as
// given in TRELMO_SIM_WORLD or "built-in".
constexpr std::string_view kSimulatedStackNote = "стек Bluetooth: симуляция, мир ";
constexpr std::string_view kMacStackNote = "стек Bluetooth: macOS (IOBluetooth)";
constexpr std::string_view kBluezStackNote = "стек Bluetooth: BlueZ (Linux)";
constexpr std::string_view kWindowsStackNote = "стек Bluetooth: Windows (Win32)";

// "трасса <path>: <why> — работаю дальше без неё", once, when the trace stops.
constexpr std::string_view kTraceStoppedNote = "трасса ";

}  // namespace

Event readyEvent(std::string_view stackName) {
  std::string features = "[";
  for (const std::string_view feature : kFeatures) {
    if (features.size() > 1) features.push_back(',');
    appendJsonString(features, feature);
  }
  features.push_back(']');
  return std::move(Event("ready")
                       .text("backend", std::string(kReadyBackend))
                       .integer("protocol", kProtocolVersion)
                       .text("version", TRELMO_VERSION)
                       .text("stack", std::string(stackName))
                       .json("features", std::move(features)));
}

namespace {

bool isSet(const char* value) {
  return value && *value;
}

// The note after `ready` for a platform stack.
std::string_view platformStackNote(std::string_view name) {
  if (name == "macos") return kMacStackNote;
  if (name == "bluez") return kBluezStackNote;
  return kWindowsStackNote;
}

std::string knownStackList() {
  std::string list;
  for (const std::string_view name : kStackNames) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

}  // namespace

StackChoice chooseStack(Executor& executor, const StackRequest& request,
                        const PlatformStackFactory& platformStack) {
  StackChoice choice;
  if (request.argument) {
    choice.name = *request.argument;
  } else if (isSet(request.environment)) {
    choice.name = request.environment;
  } else if (isSet(request.simWorldPath)) {
    choice.name = "sim";
  } else {
    choice.name = request.buildDefault;
  }
  if (std::find(std::begin(kStackNames), std::end(kStackNames), choice.name) ==
      std::end(kStackNames)) {
    choice.error = "trelmo-bridge: unknown Bluetooth stack \"" + choice.name +
                   "\" (known: " + knownStackList() + ")";
    return choice;
  }
  if (choice.name != "sim") {
    if (platformStack) choice.stack = platformStack(choice.name, executor);
    if (!choice.stack) {
      choice.error = "trelmo-bridge: the Bluetooth stack \"" + choice.name +
                     "\" is not built into this program";
      return choice;
    }
    choice.note = platformStackNote(choice.name);
    return choice;
  }
  if (isSet(request.simWorldPath)) {
    sim::WorldLoad load = sim::loadWorldFile(request.simWorldPath);
    if (!load.world) {
      choice.error =
          "trelmo-bridge: world file " + std::string(request.simWorldPath) + ": " + load.error;
      return choice;
    }
    choice.stack = std::make_unique<sim::SimStack>(executor, std::move(*load.world));
    choice.note = std::string(kSimulatedStackNote) + request.simWorldPath;
    return choice;
  }
  choice.stack = std::make_unique<sim::SimStack>(executor, sim::defaultWorld());
  choice.note = std::string(kSimulatedStackNote) + "built-in";
  return choice;
}

namespace {

constexpr int kExitOutOfMemory = 3;

// Memory ran out where no single line or command could be given up (each of those is
// dropped with a note where it happens). The process ends with a word and a status of its
// own rather than an abort and a core dump.
[[noreturn]] void onTerminate() {
  bool outOfMemory = false;
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (...) {
    }
  }
  if (!outOfMemory) std::abort();
  static constexpr char kMessage[] = "trelmo-bridge: не хватило памяти — завершаюсь\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  exitProcess(kExitOutOfMemory, "out of memory");
}

}  // namespace

std::string commandsAfterEndNote(std::size_t count) {
  return "ввод закончился; команд после него: " + std::to_string(count) +
         " — выполнены без новой работы с Bluetooth, завершаюсь";
}

void run(int argc, const char* const* argv, const ProcessDeps& deps) {
  if (const std::optional<std::string> text = informationRequested(argc, argv)) {
    std::fputs(text->c_str(), stdout);
    std::fflush(stdout);
    exitProcess(0, "information printed");
  }

  // A host that has gone away must fail our writes, not kill us (POSIX); line feeds stay
  // line feeds (Windows).
  prepareStandardStreams();
  std::set_terminate(onTerminate);
  // Termination signals go to the watcher thread alone; every thread started from here on
  // inherits the mask.
  blockTerminationSignals();
  const ProcessLimits& limits = deps.limits;

  // Process-wide state first, in its order: outLock and outputHandle (absent for now) live
  // in the output, then lastCommandAt (the idle time counts from here), the channel flag
  // and the bridge. Everything lives until the process exits; nothing is ever destroyed.
  auto* output = new HostOutput(
      std::nullopt, STDOUT_FILENO, STDERR_FILENO,
      OutputStall{
          .eventLimit = limits.hostStall, .stderrLimit = limits.stderrStall, .onStall = {}});
  auto* lastCommandAt = new LastCommandTime(deps.clock.now());
  auto* channelFlag = new ChannelOpenFlag();
  // With a trace, every writer to the host and the stack is wrapped by a recording one.
  ProcessTrace* processTrace = openProcessTrace(argc, argv, deps.traceEnvPath);
  trace::Tracer* tracer = processTrace ? processTrace->tracer.get() : nullptr;
  if (processTrace) {
    // The note goes out from the main thread: the failure is met under the tracer's lock,
    // maybe while the output is busy writing.
    processTrace->file->onFailure(
        [&executor = deps.executor, output, path = processTrace->path](std::string why) {
          try {
            executor.post([output, text = std::string(kTraceStoppedNote) + path + ": " + why +
                                          " — работаю дальше без неё"] { output->note(text); });
          } catch (const std::bad_alloc&) {
          }
        });
  }
  EventSink* sink = output;
  if (tracer) sink = new TracingSink(*output, *tracer);

  const std::optional<std::string> socketPath = socketPathFromArgs(argc, argv);
  const StackRequest stackRequest{.argument = stackFromArgs(argc, argv),
                                  .environment = deps.stackEnv,
                                  .simWorldPath = deps.simWorldPath,
                                  .buildDefault = deps.defaultStack};
  StackChoice choice = chooseStack(deps.executor, stackRequest, deps.platformStack);
  if (tracer) {
    trace::Record start("start");
    start.text("mode", socketPath ? "socket" : "stdio");
    if (socketPath) start.text("socket", *socketPath);
    choice.stack ? start.text("backend", choice.stack->backendName()) : start.null("backend");
    if (choice.name == "sim" && isSet(deps.simWorldPath)) start.text("world", deps.simWorldPath);
    tracer->write(start);
  }
  if (!choice.stack) {
    output->note(choice.error);  // no host socket yet: standard error
    exitProcess(kExitBadStack, "no usable Bluetooth stack");
  }
  if (tracer) choice.stack = std::make_unique<bt::TracingStack>(std::move(choice.stack), *tracer);
  const std::string stackName = choice.name;
  auto* bridge = new std::shared_ptr<Bridge>(
      Bridge::create(deps.executor, *choice.stack.release(), *sink, *channelFlag, tracer));
  auto* inputEnd = new InputEnd();
  (*bridge)->stopNewWorkAt(*inputEnd);

  std::optional<int> outputHandle;
  if (socketPath) {
    outputHandle = connectToApp(*socketPath);
    if (!outputHandle) {
      output->note(std::string(kConnectFailedNote) + *socketPath);  // standard error
      exitProcess(kExitConnectFailed, "host socket connect failed");
    }
    output->setOutputHandle(*outputHandle);  // before any other thread starts
  }

  auto* commands =
      new TableDispatcher<Bridge>(bridgeCommands(), **bridge, *sink,
                                  processTrace ? processTrace->commandRecorder.get() : nullptr);
  auto* backlog = new InputBacklog(limits.maxPendingBytes, limits.maxPendingLines);
  auto* handler =
      new CommandHandler(deps.executor, *commands, *sink, *lastCommandAt, deps.clock, backlog,
                         CommandHandler::Lines::Utf8CheckedByReader);
  // A large `send`'s base64 is decoded as the reader takes it off the input.
  const DecodedLineHandler onLine = [handler](std::string_view line, DecodedPayload* decoded) {
    handler->handle(line, decoded);
  };
  const std::size_t maxLineBytes = limits.maxLineBytes;
  // The note is made here, once: dropping a line needs no memory of its own.
  const LineDropHandler onDrop = [handler, tooLong = lineTooLongNote(maxLineBytes)](LineDrop why) {
    handler->dropped(why == LineDrop::TooLong ? std::string_view(tooLong) : kLineOutOfMemoryNote);
  };

  // The main thread's events are gathered while it has work and written before it waits,
  // where its loop says when that is.
  if (deps.executor.setBeforeWaiting([output] { output->flush(); })) {
    output->gatherOnThisThread();
    flushBeforeExit(output);
  }

  // `ready` goes out before any reader starts, so even a host whose input ends at once
  // has been told that the bridge started.
  sink->emit(readyEvent(stackName));
  // `ready` stays the same for every stack; the note right after it tells a host (or the
  // person reading its log) whether the simulation plays, and which world.
  sink->note(choice.note);
  output->flush();  // written now, not once the main loop first waits

  // On a termination signal the main thread closes an open channel (or one still
  // opening), says so and exits with the signal's status.
  MainExecutor& executor = deps.executor;
  const auto onSignal = [&executor, bridge, channelFlag, sink, output](int signo) {
    executor.post([bridge, channelFlag, sink, output, signo] {
      const bool wasOpen = channelFlag->isChannelOpen();
      (*bridge)->disconnect();
      sink->note(signalNote(signo, wasOpen));
      output->flush();  // with the host's usual time, not the exit's last second
      exitProcess(exitStatusForSignal(signo), "termination signal");
    });
  };
  std::thread([onSignal, grace = limits.signalGrace] {
    runSignalWatcher(onSignal, grace);
  }).detach();

  // The end of input ends the process with status 0, right behind the lines already read:
  // a `send` written just before the host closes still reaches the phone, but nothing new
  // is started on the radio for a host that is gone (see Bridge::stopNewWorkAt), so the
  // exit waits at most for a page that was already running.
  const auto exitBehindReadLines = [handler, inputEnd, sink, output,
                                    tracer](std::string_view cause) {
    // When the reader saw the end, for the time from there to the exit.
    if (tracer) tracer->write(trace::Record("input-end").text("cause", cause));
    handler->endOfInput(*inputEnd, [sink, output, cause](std::size_t commandsAfterEnd) {
      if (commandsAfterEnd > 0) sink->note(commandsAfterEndNote(commandsAfterEnd));
      output->flush();  // with the host's usual time, not the exit's last second
      exitProcess(0, cause);
    });
  };
  if (outputHandle) {
    const int fd = *outputHandle;
    std::thread([fd, onLine, onDrop, maxLineBytes, exitBehindReadLines] {
      SocketLineSplitter splitter(onLine, maxLineBytes, onDrop);
      exitBehindReadLines(runSocketReader(fd, splitter));
    }).detach();
    auto* watchdog = new IdleWatchdog(deps.clock, *lastCommandAt, *channelFlag, limits.idle);
    std::thread([watchdog, sink] { watchdog->run(*sink); }).detach();
  } else {
    std::thread([onLine, onDrop, maxLineBytes, exitBehindReadLines] {
      StdinLineSplitter splitter(onLine, maxLineBytes, onDrop);
      exitBehindReadLines(runStdinReader(STDIN_FILENO, splitter));
    }).detach();
  }

  deps.executor.run();
  exitProcess(0, "main loop ended");  // run() does not return
}

}  // namespace trelmo
