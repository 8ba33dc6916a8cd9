// trelmo-console: drives trelmo-bridge the way the host app does, for people and scripts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "format.h"
#include "line_editor.h"
#include "session.h"

namespace trelmo::console {
namespace {

constexpr double kConnectTimeoutSeconds = 10.0;
constexpr double kStopGraceSeconds = 3.0;
// Frames of the live indicator and how often it turns.
constexpr std::string_view kSpinner = "|/-\\";
// Used both as the poll timeout and as the length of a frame, so each wake-up lands on about the
// next frame; four frames make a turn of half a second.
constexpr int kSpinnerStepMs = 125;
constexpr const char* kPrompt = "trelmo> ";
// Appended directly to HOME, hence the leading slash.
constexpr const char* kHistoryName = "/.trelmo_console_history";

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: trelmo-console [--world FILE] [--bridge PATH] [--trace FILE] [--trace-data]\n"
    "\n"
    "Starts trelmo-bridge on a private socket and drives it with plain commands: type help.\n"
    "Reads a script when standard input is not a terminal: one command per line; scan,\n"
    "connect and pair wait for their answer, wait <event> waits for others.\n"
    "\n"
    "  --world FILE   simulated world for the bridge (TRELMO_SIM_WORLD); default: the\n"
    "                 platform's Bluetooth, or the built-in world where there is none\n"
    "  --bridge PATH  the bridge program; default: trelmo-bridge beside this program\n"
    "  --trace FILE   passed on to the bridge: it records the session in FILE\n"
    "  --trace-data   passed on to the bridge: the trace keeps payload bytes too\n";

struct Options {
  BridgeOptions bridge;
};

// Answers the exit status to end with, or nothing to go on.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  // Set before the arguments are read, so that --bridge can replace it.
  options.bridge.bridgePath = besideThisProgram("trelmo-bridge", argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--world" && hasValue) {
      options.bridge.worldFile = argv[++i];
    } else if (arg == "--bridge" && hasValue) {
      options.bridge.bridgePath = argv[++i];
    } else if (arg == "--trace" && hasValue) {
      options.bridge.extraArgs.push_back("--trace");
      options.bridge.extraArgs.push_back(argv[++i]);
    } else if (arg == "--trace-data") {
      options.bridge.extraArgs.push_back(arg);
    } else {
      // A known option that takes a value also ends up here when it is the last argument, because
      // its branch above asks for `hasValue`.
      std::fprintf(stderr, "trelmo-console: %s: %s\n\n%s", arg.c_str(),
                   arg.rfind("--", 0) == 0 && !hasValue ? "needs a value" : "unknown argument",
                   kUsage);
      return kExitUsage;
    }
  }
  return std::nullopt;
}

// Carries signals into the poll loop: `onSignal` writes the signal number at one end and
// `Console::onSignals` reads it at the other.
int signalPipe[2] = {-1, -1};

// Runs in the middle of whatever was interrupted, so it does no more than a `write`, which is
// allowed in a handler. It restores errno because the interrupted code may be about to test it.
void onSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

// A steady clock, so deadlines and elapsed times do not jump when the system time is changed. Its
// values mean something only relative to each other.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Splits complete lines off the front of `buffer`.
std::vector<std::string> takeLines(std::string& buffer) {
  // Text after the last newline stays in `buffer` for the next read: "ab\ncd\nef" answers "ab" and
  // "cd" and leaves "ef".
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = buffer.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  buffer.erase(0, start);
  return lines;
}

// Reads what is there; false at end of input or on an error.
bool readInto(int fd, std::string& buffer) {
  // Returns after the first successful read instead of emptying the descriptor. What is left makes
  // the next poll report it again.
  char chunk[65536];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got > 0) {
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    // A signal may interrupt the read; that is not the end of the input.
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// Joins keyboard or script, bridge and session in one thread around `waitOnce`. With a terminal,
// the editor calls back into `waitForKey` for each byte, so bridge events are handled inside
// `readLine`. With a script, `run` calls `waitOnce` directly. Either way the session answers with
// a `Step`, and `apply` shows its lines and sends the rest to the bridge.
class Console {
 public:
  Console(BridgeProcess& bridge, bool interactive, Style style)
      : bridge_(bridge),
        interactive_(interactive),
        style_(style),
        session_(style, !interactive, secondsNow()) {}

  int run() {
    if (interactive_) {
      std::string history;
      if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        history = std::string(home) + kHistoryName;
      }
      editor_ =
          std::make_unique<LineEditor>([this] { return waitForKey(); },
                                       [this](std::string_view before, std::string_view word) {
                                         return session_.completions(before, word);
                                       },
                                       history);
      show({style_.dim(
          "trelmo-console: type help for the commands, Tab to complete, Ctrl-D to end")});
      while (!quit_) {
        const std::optional<std::string> line = editor_->readLine(prompt());
        // No line means that the input ended or that `quit_` was set while reading. After Ctrl-D
        // the cursor is still behind the prompt, so a newline is added.
        if (!line) {
          if (!quit_) std::fputs("\n", stdout);
          break;
        }
        apply(session_.command(*line, secondsNow()));
      }
      // Destroying the editor writes the history file, and from here on `show` prints straight to
      // standard output.
      editor_.reset();
    } else {
      // Without an editor the answer is 0 or -1, so a pass through the body means that standard
      // input is readable. The text read is run at the start of the next `waitOnce`.
      while (!quit_ && waitOnce() >= 0) {
        if (!readInto(STDIN_FILENO, scriptBuffer_)) stdinEnded_ = true;
      }
    }
    // `onBridgeOutput` has already reaped the process, so there is nothing left to stop.
    if (bridgeEnded_) return kExitFailure;
    const int bridgeStatus = bridge_.stop(kStopGraceSeconds);
    if (bridgeStatus != 0) {
      std::fprintf(stderr, "trelmo-console: the bridge did not end cleanly\n");
      return kExitFailure;
    }
    // A script runs on after a wait that expired, but its exit status still tells of it.
    return session_.anyWaitExpired() ? kExitFailure : kExitOk;
  }

 private:
  // The editor's next key: events are handled until a byte of input comes.
  int waitForKey() {
    while (!quit_) {
      const int ready = waitOnce();
      if (ready < 0) break;
      // `LineEditor::nextByte` takes this as a sign to look at its own pending keys before asking
      // again.
      if (ready > 0) return LineEditor::kNoKey;
      // Read unbuffered and one byte at a time: bytes held in a stdio buffer would be invisible to
      // poll.
      unsigned char byte = 0;
      ssize_t got;
      while ((got = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (got == 1) return byte;
      // End of input or a read error; the loop then ends and -1 tells the editor so.
      quit_ = true;
    }
    return -1;
  }

  // Handles signals, events and timers until standard input is readable (answers 0), the
  // editor has keys of its own to read (1) or the console is to end (-1). Scripts are run
  // from here as their events come.
  int waitOnce() {
    for (;;) {
      // Comes before the poll because lines already in the buffer, or the end of the script, would
      // not make standard input readable.
      if (!interactive_) runScript();
      if (quit_) return -1;
      std::vector<pollfd> fds;
      fds.push_back({signalPipe[0], POLLIN, 0});
      fds.push_back({bridge_.socketFd(), POLLIN, 0});
      fds.push_back({bridge_.stderrFd(), POLLIN, 0});
      // A script that is waiting leaves its further text unread. Once it has ended, standard input
      // must stay out of the poll, which would otherwise report it ready in every round.
      const bool readStdin = interactive_ || (!stdinEnded_ && !session_.waiting());
      // Poll skips a negative descriptor and sets its revents to 0, so the entry keeps index 3 for
      // the tests below.
      fds.push_back({readStdin ? STDIN_FILENO : -1, POLLIN, 0});

      int timeout = -1;
      if (interactive_ && session_.connecting()) timeout = kSpinnerStepMs;
      if (!interactive_ && session_.waiting()) {
        const double left = session_.waitDeadline() - secondsNow();
        // The extra millisecond rounds up. With 0.4 ms left the cast gives 0, and the loop would
        // spin without sleeping until the deadline.
        timeout = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
      }
      const int ready = poll(fds.data(), fds.size(), timeout);
      // After EINTR the round goes on with `ready` at -1, which skips the descriptor tests; the
      // signal's byte is found by the next poll.
      if (ready < 0 && errno != EINTR) return -1;

      if (ready > 0 && fds[0].revents != 0) onSignals();
      // Any revents count, not just POLLIN, so that a hang-up also leads to the read that notices
      // the end.
      if (ready > 0 && fds[1].revents != 0) onBridgeOutput();
      if (ready > 0 && fds[2].revents != 0) onBridgeErrors();
      // Placed after the bridge's output, so an event that arrives in the same round reaches the
      // session before the deadline is checked.
      if (!interactive_) apply(session_.waitExpired(secondsNow()));
      // Runs in every round, also after a timeout, and so turns the indicator; `setPrompt` does
      // nothing when the text is unchanged.
      if (interactive_ && editor_) editor_->setPrompt(prompt());
      if (quit_) return -1;
      // Pending keys go before typed ones. Unread input is not lost by this, since the next poll
      // reports it again.
      if (editor_ && editor_->hasPendingKeys()) return 1;
      if (ready > 0 && fds[3].revents != 0) return 0;
    }
  }

  void show(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (editor_) {
      editor_->showAbove(lines);
      return;
    }
    for (const std::string& line : lines) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  }

  void apply(const Step& step) {
    show(step.show);
    for (const std::string& line : step.toBridge) {
      // The first failed write ends the loop, so one step gives one error even when it has several
      // lines for the bridge.
      if (!bridge_.writeLine(line)) {
        show({style_.red("error: the bridge is not there to take the command")});
        break;
      }
    }
    // Set last, so that a step that quits still has its lines shown and sent.
    if (step.quit) quit_ = true;
  }

  void runScript() {
    // Checked again before each line, because the command just run may have started a wait that
    // must hold the next one.
    while (!quit_ && !session_.waiting()) {
      std::vector<std::string> lines;
      const std::size_t end = scriptBuffer_.find('\n');
      std::string line;
      if (end != std::string::npos) {
        line = scriptBuffer_.substr(0, end);
        scriptBuffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
      } else if (stdinEnded_ && !scriptBuffer_.empty()) {
        // The last line of a script may lack its newline; it is run once the input has ended.
        line = std::move(scriptBuffer_);
        scriptBuffer_.clear();
      } else {
        // Reached only when no wait is open, so a script that ends with a waiting command stays
        // until that wait is over.
        if (stdinEnded_) quit_ = true;
        return;
      }
      // Comments and blank lines make scripts readable; they are not echoed.
      const std::size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      show({style_.bold("> " + line.substr(first))});
      apply(session_.command(line, secondsNow()));
    }
  }

  void onSignals() {
    unsigned char numbers[16];
    // Takes up to 16 signals at once; more would stay in the pipe for the next round.
    const ssize_t got = read(signalPipe[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < got; ++i) {
      if (numbers[i] == SIGINT && interactive_) {
        // As in a shell: Ctrl-C drops the line being typed; Ctrl-D ends.
        if (editor_) editor_->dropLine();
        continue;
      }
      // SIGTERM and SIGHUP end both modes, while SIGINT ends only a script.
      quit_ = true;
    }
  }

  void onBridgeOutput() {
    if (readInto(bridge_.socketFd(), bridgeBuffer_)) {
      for (const std::string& line : takeLines(bridgeBuffer_)) {
        apply(session_.event(line, secondsNow()));
      }
      return;
    }
    // The bridge closed the socket: it has ended (its idle limit, or a failure).
    drainBridgeErrors();
    // Printed after the bridge's remaining error lines, so the reason stands above the message.
    show({style_.red("the bridge ended (" + bridge_.reap() + ")")});
    bridgeEnded_ = true;
    quit_ = true;
  }

  void onBridgeErrors() {
    if (!readInto(bridge_.stderrFd(), errorBuffer_)) {
      // Closes off an unfinished last line so that `takeLines` hands it out; no more text will
      // come to complete it.
      if (!errorBuffer_.empty()) errorBuffer_ += '\n';
      // `drainBridgeErrors` loops until the descriptor is negative and depends on this call to
      // end.
      bridge_.closeStderr();
    }
    std::vector<std::string> shown;
    for (const std::string& line : takeLines(errorBuffer_)) {
      shown.push_back(style_.red("bridge: " + line));
    }
    show(shown);
  }

  void drainBridgeErrors() {
    while (bridge_.stderrFd() >= 0) onBridgeErrors();
  }

  // The prompt, with the live indicator while a connect is under way.
  std::string prompt() const {
    if (!session_.connecting()) return kPrompt;
    const double seconds = secondsNow() - session_.connectStartedAt();
    // At 0.3 s this is 300 / 125 = 2.4, cut to 2, which shows "-"; at 1.0 s it is 8 % 4 = 0, which
    // shows "|" again.
    const std::size_t frame =
        static_cast<std::size_t>(seconds * 1000 / kSpinnerStepMs) % kSpinner.size();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    return std::string("connecting ") + kSpinner[frame] + " " + elapsed + " s " + kPrompt;
  }

  // Not owned: the bridge must outlive the console, which `run` ensures by declaring it first.
  BridgeProcess& bridge_;
  bool interactive_;
  Style style_;
  Session session_;
  std::unique_ptr<LineEditor> editor_;
  // Script text that was read but not yet run; the two buffers after it hold unfinished lines from
  // the bridge's socket and its stderr.
  std::string scriptBuffer_;
  std::string bridgeBuffer_;
  std::string errorBuffer_;
  bool stdinEnded_ = false;
  bool quit_ = false;
  bool bridgeEnded_ = false;
};

int run(int argc, char** argv) {
  Options options;
  if (const std::optional<int> status = parseOptions(argc, argv, options)) return *status;

  // Only character handling follows the user's locale. Number formatting stays in the C locale, so
  // "%.1f" and "%.2f" keep their decimal point.
  std::setlocale(LC_CTYPE, "");
  // Both ends must be terminals; with redirected output, typed lines are treated as a script.
  const bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  const Style style{
      colourWanted(isatty(STDOUT_FILENO), std::getenv("NO_COLOR"), std::getenv("TERM"))};

  // Must exist before the handlers are installed, since `onSignal` writes to it.
  if (pipe(signalPipe) != 0) return kExitFailure;
  // Ours alone: the bridge must not hold it (nor keep it open after we end).
  for (const int fd : signalPipe) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaction(number, &action, nullptr);
  // Otherwise a write to a socket that the bridge has closed could kill the console before `apply`
  // can report the failure.
  signal(SIGPIPE, SIG_IGN);

  BridgeProcess bridge;
  std::string error;
  if (!bridge.start(options.bridge, kConnectTimeoutSeconds, error)) {
    if (!bridge.bridgeErrors().empty()) std::fputs(bridge.bridgeErrors().c_str(), stderr);
    std::fprintf(stderr, "trelmo-console: %s\n", error.c_str());
    return kExitFailure;
  }
  Console console(bridge, interactive, style);
  return console.run();
}

}  // namespace
}  // namespace trelmo::console

int main(int argc, char** argv) {
  return trelmo::console::run(argc, argv);
}
