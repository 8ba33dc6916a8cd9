// Round trips through whole bridge processes: `send` of 16 bytes in, the echoed `data` out,
// over standard input and output, against a phone that echoes at once. Each variant is a
// command line; rounds of all variants are interleaved so that they share the machine's
// moods. Prints the median and 99th percentile per variant, in microseconds.
//
//   build/round_trip ROUNDS TRIPS 'NAME=BINARY [ARGS...]' ...
//   (TRELMO_SIM_WORLD must name bench/echo-at-once.json)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// Each variant's command is spawned afresh in every round, driven through a pair of pipes, and its
// samples pile up in the variant until the table is printed at the end. A round waits for the
// child's ready line, connects, then sends one request at a time and waits for its answer, so
// trips never overlap. Startup and connecting stay outside the timed part. A failed spawn, write
// or read ends the whole run with its own exit code.
extern char** environ;

namespace {

struct Variant {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> micros;
};

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // If the child kept this copy of the write end, it would never see end of input on its own
    // stdin, and the destructor's wait would not return.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(2);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the input first gives the child its end of input, on which it is expected to exit; the
  // output pipe stays open until it has been reaped.
  ~Child() {
    ::close(in_);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  void write(const std::string& s) {
    if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(3);
  }
  // Reads lines until one contains `what`.
  void waitFor(const char* what) {
    for (;;) {
      // Bytes past the matched line stay in the buffer for the next call, since one read may bring
      // several lines or part of one.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const bool found = buffer_.compare(0, nl, what) == 0 ||
                           buffer_.substr(0, nl).find(what) != std::string::npos;
        buffer_.erase(0, nl + 1);
        if (found) return;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) std::exit(4);
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

void round(Variant& v, int trips) {
  Child child(v.argv);
  child.waitFor("\"ready\"");
  child.write("{\"t\":\"connect\",\"addr\":\"a4-c1-38-0f-22-10\"}\n");
  child.waitFor("\"connected\"");
  const std::string send = "{\"t\":\"send\",\"b64\":\"MDEyMzQ1Njc4OWFiY2RlZg==\"}\n";  // 16 bytes
  for (int i = 0; i < trips; ++i) {
    const auto start = std::chrono::steady_clock::now();
    child.write(send);
    child.waitFor("\"data\"");
    v.micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is rounded down: with 100 samples, 0.5 gives 49 (49.5 cut) and 0.99 gives 98.
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: round_trip ROUNDS TRIPS 'NAME=BINARY [ARGS...]' ...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int trips = std::atoi(argv[2]);
  std::vector<Variant> variants;
  for (int i = 3; i < argc; ++i) {
    std::string spec = argv[i];
    // Only the first '=' splits, so `a=bin --x=1` gives the name `a` and the words `bin` and
    // `--x=1`; quotes do not group words.
    const auto eq = spec.find('=');
    Variant v{spec.substr(0, eq), {}, {}};
    std::istringstream words(spec.substr(eq + 1));
    for (std::string w; words >> w;) v.argv.push_back(w);
    variants.push_back(std::move(v));
  }
  for (int r = 0; r < rounds; ++r)
    for (auto& v : variants) round(v, trips);
  std::printf("%-14s %10s %10s %8s\n", "variant", "median_us", "p99_us", "trips");
  for (const auto& v : variants)
    std::printf("%-14s %10.1f %10.1f %8zu\n", v.name.c_str(), percentile(v.micros, 0.5),
                percentile(v.micros, 0.99), v.micros.size());
}
