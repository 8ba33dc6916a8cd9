// trelmo-replay: turns a trelmo-bridge trace into a world file that plays the same run.
//   trelmo-replay trace.jsonl > world.json
//   trelmo-replay trace.jsonl.1 trace.jsonl > world.json   (an older part first)
// Exit status: 0 with the world written (warnings on standard error say what the trace
// could not tell), 1 when no world can be made from the input, 2 for a wrong command line.
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "replay/replay.h"
#include "trace/reader.h"
#include "trace/tracer.h"

namespace {

constexpr const char* kUsage =
    "usage: trelmo-replay TRACE.jsonl [MORE.jsonl ...] > world.json\n"
    "Reads a trelmo-bridge trace (the files in order, an older part first; \"-\" for standard\n"
    "input) and writes a world file that makes the simulated stack answer as the traced one\n"
    "did. Play it with TRELMO_SIM_WORLD=world.json trelmo-bridge, or trelmo-console --world.\n";

// Gives back the exit status, so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "trelmo-replay: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  // Help is recognised only as the first argument; after a file name, "--help" is an unknown
  // option and ends with status 2.
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // One reader takes every input in command-line order, and finish() comes once after the last, so
  // a run split over several files is judged as a whole.
  trelmo::trace::TraceReader reader;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path == "-") {
      reader.read(std::cin);
      continue;
    }
    // A lone "-" was taken above, so anything else with a leading dash is refused; a file named
    // that way can be given as "./-name".
    if (!path.empty() && path[0] == '-') {
      std::cerr << "trelmo-replay: unknown option " << path << "\n" << kUsage;
      return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(path + ": cannot be read");
    reader.read(in);
    // Reaching the end of the file sets other stream flags; bad() tells of a read that broke off
    // midway.
    if (in.bad()) return fail(path + ": cannot be read");
  }
  const trelmo::trace::ReadTrace trace = reader.finish();

  // A single unreadable line rejects the whole input, while a cut last line is reported separately
  // below and only warned about.
  if (trace.unreadableLines > 0)
    return fail("line " + std::to_string(trace.firstUnreadableLine) + " is no trace record (" +
                std::to_string(trace.unreadableLines) +
                " such lines): the input is no trace, or a damaged one");
  // Must come before front(), which needs at least one record.
  if (trace.records.empty()) return fail("the input holds no trace records");
  const auto& header = trace.records.front();
  const auto* kind = trelmo::trace::textOf(header, "k");
  // Without a header the run is still converted, and the version and part checks below are
  // skipped.
  if (!kind || *kind != "trace")
    std::cerr << "trelmo-replay: warning: the run's first file is missing (no header): what "
                 "the stack said before is not known\n";
  if (kind && *kind == "trace") {
    const auto version = trelmo::trace::integerOf(header, "v");
    // An empty optional equals no number, so a header without "v" is refused here too and shown as
    // "(none)".
    if (version != trelmo::trace::kFormatVersion)
      return fail("the trace is of format version " +
                  (version ? std::to_string(*version) : std::string("(none)")) +
                  "; this trelmo-replay reads version " +
                  std::to_string(trelmo::trace::kFormatVersion));
    // A missing "part" counts as 1 and gives no warning, so the value read again below is there.
    if (trelmo::trace::integerOf(header, "part").value_or(1) > 1)
      std::cerr << "trelmo-replay: warning: the trace begins at part "
                << *trelmo::trace::integerOf(header, "part")
                << " (give the older part first): what the stack said before is not known\n";
  }
  if (trace.lastLineCut)
    std::cerr << "trelmo-replay: warning: the last line is cut short and left out\n";
  // The count leaves out the run being replayed: 2 skipped means 3 runs in the input.
  if (trace.earlierRunsSkipped > 0)
    std::cerr << "trelmo-replay: warning: the input holds " << trace.earlierRunsSkipped + 1
              << " runs; the world replays the last\n";

  try {
    const trelmo::replay::Replay replay = trelmo::replay::worldFromTrace(trace.records);
    for (const std::string& warning : replay.warnings)
      std::cerr << "trelmo-replay: warning: " << warning << "\n";
    // The whole text is built before the first byte goes out, so an exception from building it
    // leaves standard output empty.
    std::cout << trelmo::replay::worldFileText(replay);
  } catch (const std::exception& e) {
    return fail(std::string("the trace could not be turned into a world (") + e.what() + ")");
  }
  // Output may still sit in the buffer, so a full disk can show only at the flush; testing the
  // stream earlier could return 0 for an incomplete world.
  std::cout.flush();
  if (!std::cout) return fail("the world could not be written to standard output");
  return 0;
}
