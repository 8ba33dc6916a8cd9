// The whole-process benchmark: trelmo-bridge as a host app runs it, over a real Unix socket
// against the simulated echoing phone, each figure beside a baseline measured in the same
// run (small C programs speaking the same protocol, see baselines/). Prints one row per
// figure with its ratio and budget, and exits 1 when a budget is missed.
//
//   process_bench --bridge build/trelmo-bridge --baselines build [--quick] [--only ROW]
//
// ROW, to run one group of rows alone (e.g. under a profiler): startup, roundtrip, cpu,
// small, peak, flat, line, idle.
//
// CPU time is read from /proc/<pid>/task/*/schedstat (nanoseconds on a CPU, every thread),
// memory from /proc/<pid>/status (VmRSS, VmHWM), wake-ups from the tasks' context switches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Starts the bridge and small C programs as child processes on Unix sockets, drives them with JSON
// lines and compares what they cost. Child owns one process and its connection; Setup holds the
// paths and hands out children whose channel is already open. The groups of rows are functions
// that measure through Child and /proc and pass their results to report, which prints them and
// keeps them in `rows`. main starts the idle pair first, runs the chosen groups, finishes the idle
// pair last and counts the misses. A failure raised by fail travels as an exception to main, which
// still removes the temporary directory.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// Setup::world writes this address out again inside its JSON, and the built-in default world is
// reached by it too, so a change here has to be made there as well.
constexpr std::string_view kPhone = "a4-c1-38-0f-22-10";

// The throw unwinds through the Child objects in scope, whose destructors end their processes, and
// main turns it into exit code 2.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

// ---- base64 (the host's own, to build sends and check what comes back)

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Rounds up to whole groups of three: 16 bytes give 18 / 3 * 4 = 24 characters, padding
  // included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, read out six bits at a time from the top. Bytes 1, 2,
    // 3 give 0x010203, so the indexes 0, 16, 8, 3 and the text "AQID".
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes left over still fill a group of four, with '=' for the missing ones. A single
  // 0xFF gives the indexes 63 and 48, so "/w==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A given seed yields the same bytes on every run, so the bridge and its baseline can be fed
// identical payloads and repeated runs stay comparable.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::string sendLine(const std::vector<std::uint8_t>& bytes) {
  return "{\"t\":\"send\",\"b64\":\"" + base64(bytes) + "\"}\n";
}

// The number of payload bytes a `data` line carries (0 for any other line).
std::size_t dataBytes(std::string_view line) {
  // Plain text search instead of a JSON parser: it relies on the child writing its keys without
  // spaces around the colon, as the C relay does.
  if (line.find("\"t\":\"data\"") == std::string_view::npos) return 0;
  const auto at = line.find("\"b64\":\"");
  if (at == std::string_view::npos) return 0;
  const auto start = at + 7;
  const auto end = line.find('"', start);
  if (end == std::string_view::npos) return 0;
  const std::string_view text = line.substr(start, end - start);
  // Works from the text length alone, without decoding. 24 characters ending in "==" give 24 / 4 *
  // 3 = 18, less one for each '=', so 16.
  std::size_t n = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() > 1 && text[text.size() - 2] == '=') --n;
  return n;
}

// ---- /proc figures

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which the number parsing in cpuNs and
  // wakeups then turns into 0.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists the /proc directories of the threads alive at this moment. If the process is gone the list
// is empty.
std::vector<std::string> tasksOf(pid_t pid) {
  std::vector<std::string> tasks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and "..", the entries that are not thread ids.
      if (e->d_name[0] != '.') tasks.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return tasks;
}

// Nanoseconds that every thread of `pid` has spent on a CPU.
std::uint64_t cpuNs(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : tasksOf(pid))
    total += std::strtoull(readFile(task + "/schedstat").c_str(), nullptr, 10);
  return total;
}

// Context switches of every thread: each one a wake-up after sleeping (or a preemption).
std::uint64_t wakeups(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& task : tasksOf(pid)) {
    const std::string status = readFile(task + "/status");
    // The first key is also the tail of the second. The search still finds the right line because
    // the kernel prints the voluntary count before the nonvoluntary one.
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const auto at = status.find(key);
      if (at != std::string::npos)
        total += std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
    }
  }
  return total;
}

// A /proc/<pid>/status figure in bytes (VmRSS, VmHWM).
std::uint64_t memoryBytes(pid_t pid, const char* key) {
  // The key must include its colon: the + 1 below steps over the colon's following tab, and the
  // figure is in kB, hence the factor 1024. A missing key raises an error, since a 0 would pass
  // for a real size.
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(key);
  if (at == std::string::npos) fail(std::string("no ") + key);
  return std::strtoull(status.c_str() + at + std::strlen(key) + 1, nullptr, 10) * 1024;
}

// ---- a child on the host's socket

class Child {
 public:
  // Spawns `argv` with `--socket <path>` (and `extra` after it), with TRELMO_SIM_WORLD set
  // to `world` or removed, accepts its connection, and waits for its first line.
  Child(const std::string& dir, const std::string& program, const std::vector<std::string>& extra,
        const std::string& world) {
    // Numbers the socket paths s1, s2 and so on, so no two children of a run share one.
    static int serial = 0;
    const std::string path = dir + "/s" + std::to_string(++serial);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first and copied with one byte to spare, so the path always ends in a null byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Listening has to begin before the spawn, or the child's connect could come too early and be
    // refused.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0)
      fail("cannot listen on " + path);

    std::vector<std::string> args = {program, "--socket", path};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, and envp below into `envStrings`, so neither vector
    // may change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Drops a TRELMO_SIM_WORLD set in the caller's own environment, so an empty `world` really
    // does mean the built-in default world.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TRELMO_SIM_WORLD=", 17) != 0) envStrings.emplace_back(*e);
    }
    if (!world.empty()) envStrings.push_back("TRELMO_SIM_WORLD=" + world);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Taken after the socket, arguments and environment are ready, so readyAfter covers just the
    // spawn, the connection and the first line.
    started_ = Clock::now();
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
      fail("cannot start " + program);
    // accept alone would wait forever on a child that dies before connecting; the poll limits that
    // to 10 seconds.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) fail(program + " did not connect");
    fd_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::unlink(path.c_str());
    // The first line is taken here, so callers reading later lines do not see `ready` again.
    first_ = line();
    readyAfter_ = Clock::now() - started_;
  }
  ~Child() {
    // Closing the socket is the request to exit: the C baselines end when their read returns 0, so
    // this has to come before the wait.
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      int status = 0;
      // Polls up to 200 times with 5 ms between, about one second. Once the child is reaped, the
      // waitpid after the loop returns -1 instead of 0, so the kill is reached only by a child
      // that is still running.
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(5ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  // A copy would close the same socket and wait for the same process twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& first() const { return first_; }
  Clock::duration readyAfter() const { return readyAfter_; }

  // Expects the socket in blocking mode, as relay leaves it when it returns, because a send that
  // would block counts as a failure here. The loop handles partial sends.
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) fail("write to child failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line from the child (blocking, at most 60 s).
  std::string line() {
    for (;;) {
      // Everything before `scanned_` is known to hold no line feed, so a long line arriving in 64
      // KiB chunks is searched once, not from its start after each chunk.
      const auto lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        // What is left may already hold whole lines that nobody has searched, so the search starts
        // over at the front.
        scanned_ = 0;
        return out;
      }
      scanned_ = buffer_.size();
      if (!fill(60000)) fail("child sent no line");
    }
  }

  // Reads lines until one holds `needle`; answers it.
  std::string lineWith(std::string_view needle) {
    // Lines without the needle are discarded, so wait for events in the order in which the child
    // sends them.
    for (;;) {
      std::string l = line();
      if (l.find(needle) != std::string::npos) return l;
    }
  }

  // Writes `lines(i)` for i = 0.. while at most `window` payload bytes are unanswered,
  // reading `data` events meanwhile, until `total` payload bytes have come back.
  void relay(std::size_t total, std::size_t window, const std::function<std::string()>& next,
             std::size_t payloadPerLine) {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // Sending and receiving share one loop on a non-blocking socket. If the host blocked in a
    // large send while the child blocked writing its echoes, neither would ever read and both
    // would stand still.
    std::size_t sentPayload = 0, received = 0;
    std::string out;
    std::size_t outAt = 0;
    // `total` should be a multiple of `payloadPerLine`. With 100 and 64, two lines carrying 128
    // bytes go out, the loop may stop at 100, and the rest would be counted by the next call.
    while (received < total) {
      // A new line is fetched only when the last is fully written. The window is checked before
      // adding it, so the unanswered payload can pass the window by almost one line: with 1 MiB
      // and 64 KiB lines, 1,048,000 unanswered bytes still let another go.
      if (outAt == out.size() && sentPayload < total && sentPayload - received < window) {
        out = next();
        outAt = 0;
        sentPayload += payloadPerLine;
      }
      // Asks for POLLOUT only while bytes are waiting. An idle socket is nearly always writable,
      // so asking every time would make this loop spin.
      pollfd p{fd_, static_cast<short>(POLLIN | (outAt < out.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 60000) != 1) fail("relay stalled");
      if (p.revents & POLLOUT) {
        // A result of 0 or less is not an error here; the same bytes are tried again after the
        // next poll.
        const ssize_t n = ::send(fd_, out.data() + outAt, out.size() - outAt, MSG_NOSIGNAL);
        if (n > 0) outAt += static_cast<std::size_t>(n);
      }
      if (p.revents & (POLLIN | POLLHUP)) {
        if (!fill(0)) fail("child closed");
        std::size_t start = 0;
        for (;;) {
          // `scanned_` counts from the front of the buffer and matters for the first search only;
          // after that `start` lies beyond it.
          const auto lf = buffer_.find('\n', std::max(start, scanned_));
          if (lf == std::string::npos) break;
          received += dataBytes(std::string_view(buffer_).substr(start, lf - start));
          start = lf + 1;
        }
        // Removes the finished lines in one go after the loop, which saves moving the rest of the
        // buffer once per line. The unfinished line that stays has no line feed, so all of it
        // counts as scanned.
        buffer_.erase(0, start);
        scanned_ = buffer_.size();
      }
    }
    ::fcntl(fd_, F_SETFL, 0);
    scanned_ = 0;
  }

 private:
  // Adds at most one chunk to `buffer_`. False means a timeout, a closed connection or a read
  // error. A timeout of 0 skips the poll and is meant for relay, which has just polled itself.
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (timeoutMs > 0 && ::poll(&p, 1, timeoutMs) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // On a non-blocking socket this means nothing to read yet, which is no failure; the buffer
    // stays as it was.
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::string first_;
  Clock::time_point started_;
  Clock::duration readyAfter_{};
};

// ---- figures

double median(std::vector<double> v) {
  // Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
  // the two middle values: of 4 samples, the one at index 2.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The clamp keeps the index inside the vector: p = 1 on 100 samples would give 100, which
  // becomes 99.
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

double us(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// `ratio` and `budget` are for display; `ok` alone decides whether the row counts as missed, and
// the group that builds the row works it out.
struct Row {
  std::string figure;
  std::string bridge;
  std::string baseline;
  double ratio;
  std::string budget;
  bool ok;
};

std::vector<Row> rows;

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void report(Row row) {
  // Printed and flushed at once, so the rows already measured are visible even if a later group
  // fails.
  std::printf("%-48s %-22s %-24s %7.2fx  %-26s %s\n", row.figure.c_str(), row.bridge.c_str(),
              row.baseline.c_str(), row.ratio, row.budget.c_str(), row.ok ? "ok" : "MISSED");
  std::fflush(stdout);
  rows.push_back(std::move(row));
}

struct Setup {
  std::string bridge;
  std::string readyLine;
  std::string relay;
  std::string dir;
  bool quick = false;

  std::string world(std::uint16_t mtu) const {
    // One file per MTU, overwritten when asked for again. main deletes these files by name at the
    // end, so a new MTU needs an entry in its list, or the directory is not empty and stays
    // behind.
    const std::string path = dir + "/world-" + std::to_string(mtu) + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child is started on it.
    std::ofstream(path)
        << R"({"description": "benchmark: one phone, link up, no delays, echo at once",
 "devices": [{"address": "a4-c1-38-0f-22-10", "name": "Pixel 7", "paired": true,
  "connected": true, "openConnectionSeconds": 0,
  "queries": [{"kind": "answer", "afterSeconds": 0,
               "records": [{"name": "VELTORA", "rfcommChannel": 3, "serialPortClass": true}]}],
  "opens": [{"kind": "open", "afterSeconds": 0}],
  "mtu": )"
        << mtu << R"(, "echoAfterSeconds": 0}]})";
    return path;
  }

  // The bridge on `world` ("" for the built-in default world) with its channel open.
  std::unique_ptr<Child> connectedBridge(const std::string& worldPath) const {
    // Returns only after `connected` has arrived, so the opening of the channel stays outside
    // whatever the caller measures.
    auto child = std::make_unique<Child>(dir, bridge, std::vector<std::string>{}, worldPath);
    child->write("{\"t\":\"connect\",\"addr\":\"" + std::string(kPhone) + "\"}\n");
    child->lineWith("\"t\":\"connected\"");
    return child;
  }
  // `handoff`: the relay reads on a thread of its own and hands lines over, as the bridge.
  std::unique_ptr<Child> connectedRelay(std::uint16_t mtu, bool handoff = false) const {
    // These land after `--socket PATH`, where the relay starts looking for its options.
    std::vector<std::string> args{"--mtu", std::to_string(mtu)};
    if (handoff) args.push_back("--handoff");
    auto child = std::make_unique<Child>(dir, relay, args, "");
    child->write("{\"t\":\"connect\",\"addr\":\"" + std::string(kPhone) + "\"}\n");
    child->lineWith("\"t\":\"connected\"");
    return child;
  }
};

// Bridge and baseline take turns, and the braces end each child before the next one starts, so no
// two runs of this group compete. The median of 21 runs is the eleventh fastest.
void startup(const Setup& s) {
  std::vector<double> bridge, base;
  const int runs = s.quick ? 5 : 21;
  for (int i = 0; i < runs; ++i) {
    {
      Child c(s.dir, s.bridge, {}, "");
      if (c.first().find("\"t\":\"ready\"") == std::string::npos) fail("no ready: " + c.first());
      bridge.push_back(us(c.readyAfter()));
    }
    {
      Child c(s.dir, s.readyLine, {}, "");
      base.push_back(us(c.readyAfter()));
    }
  }
  const double r = median(bridge) / median(base);
  report({"exec -> ready (median)", fmt("%.0f us", median(bridge)), fmt("%.0f us", median(base)), r,
          "<= 2.5x", r <= 2.5});
}

void roundTrip(const Setup& s) {
  auto bridge = s.connectedBridge(s.world(990));
  auto base = s.connectedRelay(990);
  // 16 bytes fit in one MTU, so one send brings back one `data` line. A payload above 990 bytes
  // would leave extra lines that the next pass would mistake for its own answer.
  const std::string line = sendLine(randomBytes(16, 16));
  std::vector<double> b, c;
  const int blocks = s.quick ? 100 : 500;
  const int perBlock = 10;  // fine-grained, so both see the same load on a shared machine
  auto measure = [&](Child& child, std::vector<double>& into, int n) {
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      child.write(line);
      child.lineWith("\"t\":\"data\"");
      into.push_back(us(Clock::now() - t0));
    }
  };
  // For reference, not a budget: the C relay with the bridge's hand-off between a reader
  // thread and the main thread, the floor of that design on this machine.
  auto handoff = s.connectedRelay(990, /*handoff=*/true);
  std::vector<double> h;
  measure(*bridge, b, 100);  // warm all up; not counted
  measure(*base, c, 100);
  measure(*handoff, h, 100);
  b.clear();
  c.clear();
  h.clear();
  for (int k = 0; k < blocks; ++k) {
    measure(*bridge, b, perBlock);
    measure(*base, c, perBlock);
    measure(*handoff, h, perBlock);
  }
  const double r = median(b) / median(c);
  report({"16 B round trip send->echo->data, median", fmt("%.1f us", median(b)),
          fmt("%.1f us", median(c)), r, "<= 1.3x", r <= 1.3});
  // Both sides have the same number of samples, 5000 or 1000 with --quick, so the two percentiles
  // are taken at the same index.
  const double r99 = percentile(b, 0.99) / percentile(c, 0.99);
  report({"16 B round trip, p99", fmt("%.1f us", percentile(b, 0.99)),
          fmt("%.1f us", percentile(c, 0.99)), r99, "<= 2x", r99 <= 2.0});
  const double rh = median(h) / median(c);
  report({"  for reference: C relay with a reader thread", fmt("%.1f us", median(h)),
          fmt("%.1f us", median(c)), rh, "(no budget)", true});
  const double rb = median(b) / median(h);
  report({"  bridge vs that C relay, median", fmt("%.1f us", median(b)), fmt("%.1f us", median(h)),
          rb, "(no budget)", true});
}

// CPU nanoseconds per payload byte while `child` relays `total` bytes in sends of `size`.
double cpuPerByte(Child& child, std::size_t size, std::size_t total) {
  // Only the child's own CPU time is read, so what the host spends on building and parsing lines
  // does not enter the figure.
  const std::string line = sendLine(randomBytes(size, static_cast<unsigned>(size)));
  const std::uint64_t before = cpuNs(child.pid());
  child.relay(
      total, std::max<std::size_t>(kMiB, 2 * size), [&] { return line; }, size);
  return static_cast<double>(cpuNs(child.pid()) - before) / static_cast<double>(total);
}

// One cell of CPU per payload byte: `rounds` interleaved runs of the bridge and the C relay,
// each relaying `total` bytes in sends of `size`. The ratio is taken per round (both ran
// under the same load) and reported as the median, with the smallest beside it.
void cpuCell(const std::string& figure, Child& bridge, Child& base, std::size_t size,
             std::size_t total, int rounds) {
  std::vector<double> b, c, ratios;
  cpuPerByte(bridge, size, std::min(total, 2 * size));  // warm-up
  cpuPerByte(base, size, std::min(total, 2 * size));
  for (int round = 0; round < rounds; ++round) {
    b.push_back(cpuPerByte(bridge, size, total));
    c.push_back(cpuPerByte(base, size, total));
    // Suppose three rounds give 1.2, 1.5 and 1.1: the row shows 1.2 and passes, with 1.10 as the
    // smallest. A single disturbed round does not decide the outcome.
    ratios.push_back(b.back() / c.back());
  }
  const double r = median(ratios);
  report({figure, fmt("%.2f ns/B", median(b)), fmt("%.2f ns/B", median(c)), r,
          "<= 1.3x (min " + fmt("%.2f", *std::min_element(ratios.begin(), ratios.end())) + ")",
          r <= 1.3});
}

void cpuPerPayloadByte(const Setup& s) {
  const int rounds = s.quick ? 3 : 5;
  // The MTU sets how many `data` lines one send causes. The C relay cuts 64 KiB into 67 pieces at
  // MTU 990, but into two at 65535, the second a single byte.
  for (const std::uint16_t mtu : {std::uint16_t{990}, std::uint16_t{65535}}) {
    auto bridge = s.connectedBridge(s.world(mtu));
    auto base = s.connectedRelay(mtu);
    for (const std::size_t size : {64 * 1024UL, kMiB}) {
      cpuCell("CPU per byte, " + std::to_string(size / 1024) + " KiB sends, MTU " +
                  std::to_string(mtu),
              *bridge, *base, size, s.quick ? 4 * kMiB : 16 * kMiB, rounds);
    }
  }
  // Single large sends, one line at a time: the line no longer fits any cache.
  auto bridge = s.connectedBridge(s.world(65535));
  auto base = s.connectedRelay(65535);
  // `size` is passed as the total too, so each round relays exactly one line.
  for (const std::size_t size : {4 * kMiB, 16 * kMiB}) {
    cpuCell("CPU per byte, one " + std::to_string(size / kMiB) + " MiB send, MTU 65535", *bridge,
            *base, size, size, rounds);
  }
}

// What one 16 MiB send adds to the peak resident size, on the built-in default world
// (MTU 990, the phone's echo 20 ms later, so every written piece is still held by the
// simulated phone when the last is written).
void peakRss(const Setup& s) {
  const std::size_t payload = 16 * kMiB;
  const std::string line = sendLine(randomBytes(payload, 7));
  auto bridge = s.connectedBridge("");
  // VmHWM is the highest resident size of the process's whole life. That is why each side gets a
  // fresh child and a single send: an earlier, larger peak would hide this one.
  const double before = static_cast<double>(memoryBytes(bridge->pid(), "VmRSS:"));
  bridge->relay(
      payload, payload, [&] { return line; }, payload);
  const double raised = static_cast<double>(memoryBytes(bridge->pid(), "VmHWM:")) - before;
  auto base = s.connectedRelay(990);
  const double baseBefore = static_cast<double>(memoryBytes(base->pid(), "VmRSS:"));
  base->relay(
      payload, payload, [&] { return line; }, payload);
  const double baseRaised = static_cast<double>(memoryBytes(base->pid(), "VmHWM:")) - baseBefore;
  // The budget is 1.25 * 16 = 20 MiB, less than the base64 text of the payload, which is about
  // 21.3 MiB. The ratio is against the payload; the C figure is shown for comparison only.
  report({"peak RSS raised by one 16 MiB send", fmt("+%.1f MiB", raised / kMiB),
          fmt("C: +%.1f MiB", baseRaised / kMiB), raised / payload, "< 1.25x payload",
          raised < 1.25 * payload});
}

void flatMemory(const Setup& s) {
  auto bridge = s.connectedBridge("");
  const std::size_t size = kMiB;
  const std::string line = sendLine(randomBytes(size, 3));
  // The first send brings the buffers to their working size, and the reading after it is the
  // reference. The remaining 127 MiB, or 31 with --quick, may add no more than 4 MiB to it.
  bridge->relay(
      size, size, [&] { return line; }, size);
  const double first = static_cast<double>(memoryBytes(bridge->pid(), "VmRSS:"));
  const std::size_t total = (s.quick ? 32 : 128) * kMiB;
  bridge->relay(
      total - size, 2 * size, [&] { return line; }, size);
  const double after = static_cast<double>(memoryBytes(bridge->pid(), "VmRSS:"));
  auto base = s.connectedRelay(990);
  base->relay(
      total, 2 * size, [&] { return line; }, size);
  const double baseAfter = static_cast<double>(memoryBytes(base->pid(), "VmRSS:"));
  report({"RSS after " + std::to_string(total / kMiB) + " MiB in 1 MiB sends (default world)",
          fmt("%.1f MiB", after / kMiB),
          fmt("1st send %.1f", first / kMiB) + fmt("; C %.1f MiB", baseAfter / kMiB), after / first,
          "within 4 MiB of 1st send", after <= first + 4.0 * kMiB});
}

void longLine(const Setup& s) {
  Child bridge(s.dir, s.bridge, {}, "");
  // An unknown type whose name comes back in the answer serves as a marker: once it is seen, the
  // bridge has started up and handled a line, and its memory can be read.
  bridge.write("{\"t\":\"nope-before\"}\n");
  bridge.lineWith("nope-before");
  const double before = static_cast<double>(memoryBytes(bridge.pid(), "VmRSS:"));
  std::string line = "{\"t\":\"send\",\"b64\":\"";
  // The length is a multiple of four, so this is well-formed base64, for 75 MiB of zero bytes. No
  // `connect` was sent before it.
  line.append(100 * kMiB, 'A');
  line.append("\"}\n{\"t\":\"nope-after\"}\n");
  // Written from a second thread so that this one can read the answers meanwhile. The thread uses
  // `line` by reference, so the join has to come before the clear.
  std::thread writer([&] { bridge.write(line); });
  bridge.lineWith("nope-after");
  writer.join();
  line.clear();
  line.shrink_to_fit();
  std::this_thread::sleep_for(100ms);
  const double after = static_cast<double>(memoryBytes(bridge.pid(), "VmRSS:"));
  report({"RSS after one 100 MiB line is handled", fmt("%.1f MiB", after / kMiB),
          fmt("before: %.1f MiB", before / kMiB), after / before, "< 8 MiB above before",
          after < before + 8.0 * kMiB});
}

void smallCommands(const Setup& s) {
  const int lines = 10000;
  std::string batch;
  // A line is 46 bytes long, 24 of them base64, so the batch comes to about 460 kB.
  for (int i = 0; i < lines; ++i) batch += sendLine(randomBytes(16, static_cast<unsigned>(i)));
  auto bridge = s.connectedBridge(s.world(990));
  auto base = s.connectedRelay(990);
  std::vector<double> b, c;
  auto once = [&](Child& child) {
    // The batch is declared as one line carrying the full 160,000 bytes, so relay fetches it once
    // and then waits until all the echoes are back.
    const std::uint64_t before = cpuNs(child.pid());
    child.relay(
        16UL * lines, SIZE_MAX, [&] { return batch; }, 16UL * lines);
    return static_cast<double>(cpuNs(child.pid()) - before) / lines;
  };
  once(*bridge);  // warm-up
  once(*base);
  for (int round = 0; round < (s.quick ? 1 : 5); ++round) {
    b.push_back(once(*bridge));
    c.push_back(once(*base));
  }
  const double r = median(b) / median(c);
  report({"10,000 16 B sends in one write, CPU/line", fmt("%.2f us", median(b) / 1000),
          fmt("%.2f us", median(c) / 1000), r, "<= 2x", r <= 2.0});
}

// Holds the idle pair with the counters read at the start; finishIdle subtracts these from its own
// readings.
struct IdleProbe {
  std::unique_ptr<Child> bridge;
  std::unique_ptr<Child> base;
  Clock::time_point since;
  std::uint64_t cpu0 = 0, wake0 = 0, baseCpu0 = 0;
};

IdleProbe startIdle(const Setup& s) {
  IdleProbe p;
  p.bridge = std::make_unique<Child>(s.dir, s.bridge, std::vector<std::string>{}, "");
  p.base = std::make_unique<Child>(s.dir, s.readyLine, std::vector<std::string>{}, "");
  std::this_thread::sleep_for(200ms);  // let start-up settle
  p.since = Clock::now();
  p.cpu0 = cpuNs(p.bridge->pid());
  p.wake0 = wakeups(p.bridge->pid());
  p.baseCpu0 = cpuNs(p.base->pid());
  return p;
}

void finishIdle(IdleProbe& p, std::chrono::seconds span) {
  // The other groups run between startIdle and this call, so their time counts towards the span.
  // If they took longer, this returns at once and `seconds` holds the real length.
  std::this_thread::sleep_until(p.since + span);
  const double cpuMs = static_cast<double>(cpuNs(p.bridge->pid()) - p.cpu0) / 1e6;
  const auto wakes = wakeups(p.bridge->pid()) - p.wake0;
  const double baseMs = static_cast<double>(cpuNs(p.base->pid()) - p.baseCpu0) / 1e6;
  const double seconds = std::chrono::duration<double>(Clock::now() - p.since).count();
  // One wake-up is allowed in any case, plus one per minute: after 30 s the limit is 1.5, so one
  // passes and two miss.
  const double allowedWakes = 1 + seconds / 60;
  char bridge[64];
  std::snprintf(bridge, sizeof bridge, "%.2f ms, %" PRIu64 " wakes", cpuMs, wakes);
  report({"idle " + std::to_string(static_cast<int>(seconds)) + " s, socket mode, host silent",
          bridge, fmt("C idle: %.2f ms", baseMs), cpuMs <= 1 ? 1.0 : cpuMs,
          "<= 1 ms, <= 1 wake/min", cpuMs <= 1.0 && static_cast<double>(wakes) <= allowedWakes});
}

}  // namespace

int main(int argc, char** argv) {
  Setup s;
  std::string baselines;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--bridge" && i + 1 < argc)
      s.bridge = argv[++i];
    else if (a == "--baselines" && i + 1 < argc)
      baselines = argv[++i];
    else if (a == "--quick")
      s.quick = true;
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s --bridge PATH --baselines DIR [--quick] [--only ROW]\n",
                   argv[0]);
      return 2;
    }
  }
  if (s.bridge.empty() || baselines.empty()) {
    std::fprintf(stderr, "usage: %s --bridge PATH --baselines DIR [--quick] [--only ROW]\n",
                 argv[0]);
    return 2;
  }
  s.readyLine = baselines + "/baseline_ready_line";
  s.relay = baselines + "/baseline_relay";
  // mkdtemp writes the final name into this array, so it cannot be a constant string.
  char dirTemplate[] = "/tmp/trelmo-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) return 2;
  s.dir = dirTemplate;
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("%-48s %-22s %-24s %8s  %-26s %s\n", "figure", "bridge", "baseline", "ratio",
              "budget", "");
  int status = 0;
  try {
    auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
    // Declared inside the try block, so the idle children are ended before the directory is
    // removed, after an exception too.
    std::optional<IdleProbe> idle;
    if (wanted("idle")) idle = startIdle(s);
    if (wanted("startup")) startup(s);
    if (wanted("roundtrip")) roundTrip(s);
    if (wanted("cpu")) cpuPerPayloadByte(s);
    if (wanted("small")) smallCommands(s);
    if (wanted("peak")) peakRss(s);
    if (wanted("flat")) flatMemory(s);
    if (wanted("line")) longLine(s);
    if (idle) finishIdle(*idle, s.quick ? 5s : 30s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "process_bench: %s\n", e.what());
    status = 2;
  }
  for (const auto& e : std::vector<std::string>{"world-990.json", "world-65535.json"})
    ::unlink((s.dir + "/" + e).c_str());
  ::rmdir(s.dir.c_str());
  // A failed run returns 2 before the budgets are counted, since the rows collected so far may be
  // incomplete. Exit code 1 is kept for missed budgets.
  if (status != 0) return status;
  const auto missed = std::count_if(rows.begin(), rows.end(), [](const Row& r) { return !r.ok; });
  std::printf("%s\n", missed == 0 ? "all budgets met"
                                  : (std::to_string(missed) + " budget(s) missed").c_str());
  return missed == 0 ? 0 : 1;
}
