#include "app/command_line.h"

#include <string_view>

#include "app/bridge_commands.h"

namespace trelmo {
namespace {

constexpr std::string_view kHelpHead =
    R"(Usage: trelmo-bridge [--socket PATH] [--trace FILE [--trace-data]]
       trelmo-bridge -h | --help | --version

A Bluetooth Classic bridge to a phone's robot app. A host app starts it as a child process
and drives it with newline-delimited JSON: one command object per line in, one event object
per line out. With --socket it connects to the Unix socket PATH on which the host already
listens; without it, it reads commands from standard input and writes events to standard
output. At the end of input it leaves once the lines read are handled, starting no new
Bluetooth work for them: a scan piped in finds nothing (trelmo-console reads a script from
a pipe and waits for each answer). With --trace it records what it does in FILE, one JSON line per step (payloads
only with --trace-data; see docs/trace.md). Other arguments are ignored.

Environment:
  TRELMO_SIM_WORLD   a simulated-world file: the bridge then runs on a simulated stack
  TRELMO_TRACE       a trace file, when --trace names none

Exit status:
  0    end of input; the idle limit (socket mode); output left unread for 60 s; -h,
       --help, --version
  1    the socket cannot be connected
  2    the simulated-world file cannot be used
  3    memory ran out where no single line or command could be given up
  129, 130, 143   SIGHUP, SIGINT, SIGTERM (after closing an open channel)

Commands ("t" names the command; other keys are ignored). Any command may carry "id", a
text or an integer, which comes back on its answers:
)";

}  // namespace

std::optional<std::string> informationRequested(int argc, const char* const* argv) {
  bool socketSeen = false;
  bool traceSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--socket" && !socketSeen) {
      socketSeen = true;
      ++i;  // its path
      continue;
    }
    if (arg == "--trace" && !traceSeen) {
      traceSeen = true;
      ++i;  // its file
      continue;
    }
    if (arg == "--help" || arg == "-h") return helpText();
    if (arg == "--version") return versionText();
  }
  return std::nullopt;
}

std::string versionText() {
  return "trelmo-bridge " TRELMO_VERSION "\n";
}

std::string helpText() {
  return std::string(kHelpHead) + commandsUsage(bridgeCommands()) +
         "\nThe protocol in full: docs/protocol.md and schema/protocol.schema.json\n";
}

}  // namespace trelmo
