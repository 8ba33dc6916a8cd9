/*
 * Answers questions about the arguments without changing them, and builds the texts that help and
 * version requests print. Both argument queries share one walk, which decides what is an option
 * and what is an option's value, so they cannot disagree about it. Each call walks the arguments
 * afresh and keeps nothing between calls.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/bridge_commands.h"
#include "bluetooth/platform.h"

namespace trelmo {
namespace {

// Ends in the middle of a sentence: helpText() puts the default stack's name after it, and
// kHelpExits opens with the full stop.
constexpr std::string_view kHelpHead =
    R"(Usage: trelmo-bridge [--socket PATH] [--stack NAME] [--trace FILE [--trace-data]]
       trelmo-bridge --help | --version

A Bluetooth Classic bridge to a phone's robot app. A host app starts it as a child process
and drives it with newline-delimited JSON: one command object per line in, one event object
per line out. With --socket it connects to the Unix socket PATH on which the host already
listens; without it, it reads commands from standard input and writes events to standard
output. With --trace it records what it does in FILE, one JSON line per step (payloads
only with --trace-data; see docs/trace.md). --stack names the Bluetooth stack that plays:
sim (simulated), macos (IOBluetooth), bluez (Linux) or windows (Win32), where this program
has it built in. Other arguments are ignored.

Environment:
  TRELMO_STACK       the Bluetooth stack, when --stack names none
  TRELMO_SIM_WORLD   a simulated-world file: the bridge then runs on a simulated stack
                     unless another stack is named
  TRELMO_TRACE       a trace file, when --trace names none
Without a name the stack is this build's default: )";
constexpr std::string_view kHelpExits = R"(.

Exit status:
  0    end of input; the idle limit (socket mode); output left unread for 60 s; --help
  1    the socket cannot be connected
  2    the simulated-world file cannot be used; the stack named is unknown or not built in
  3    memory ran out where no single line or command could be given up
  129, 130, 143   SIGHUP, SIGINT, SIGTERM (after closing an open channel)

Commands ("t" names the command; other keys are ignored). Any command may carry "id", a
text or an integer, which comes back on its answers:
)";

}  // namespace

namespace {

// Goes through the arguments, skipping the value after the first of each option that
// takes one, and hands every other argument, with its index, to `visit` until it answers
// true. `--stack` is visited itself (its value is skipped after the visit).
template <typename Visit>
void forEachArgument(int argc, const char* const* argv, Visit visit) {
  bool socketSeen = false;
  bool traceSeen = false;
  bool stackSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    bool* seen = arg == "--socket"  ? &socketSeen
                 : arg == "--trace" ? &traceSeen
                 : arg == "--stack" ? &stackSeen
                                    : nullptr;
    // Only the first use of an option takes a value; a repeat is visited like any other argument.
    // With `--socket a --socket --help`, the walk skips `a`, visits the second `--socket`, and
    // then visits `--help`, which counts as a request.
    if (seen && !*seen) {
      *seen = true;
      // The visit comes before the skip so that stackFromArgs() can see the option and read its
      // value. When the visitor answers false, as for `--stack --help` in informationRequested(),
      // the value is still passed over.
      if (arg == "--stack" && visit(i)) return;
      ++i;  // its value
      continue;
    }
    if (visit(i)) return;
  }
}

}  // namespace

std::optional<std::string> informationRequested(int argc, const char* const* argv) {
  std::optional<std::string> text;
  forEachArgument(argc, argv, [&](int i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help") text = helpText();
    if (arg == "--version") text = versionText();
    // Answering true ends the walk, so a later request cannot replace the text already chosen.
    return text.has_value();
  });
  return text;
}

std::optional<std::string> stackFromArgs(int argc, const char* const* argv) {
  std::optional<std::string> name;
  forEachArgument(argc, argv, [&](int i) {
    if (std::string_view(argv[i]) != "--stack") return false;
    // The next argument is taken whatever it looks like, even another option. In `--socket --stack
    // sim` this is never reached, because `--stack` is skipped there as the socket's path.
    name = i + 1 < argc ? argv[i + 1] : "";
    return true;
  });
  return name;
}

std::string versionText() {
  // Adjacent literals are joined at compile time, so TRELMO_VERSION must expand to a string
  // literal.
  return "trelmo-bridge " TRELMO_VERSION "\n";
}

std::string helpText() {
  return std::string(kHelpHead) + std::string(defaultStackName()) + std::string(kHelpExits) +
         commandsUsage(bridgeCommands()) +
         "\nThe protocol in full: docs/protocol.md and schema/protocol.schema.json\n";
}

}  // namespace trelmo
