// trelmo-timeline: draws a trelmo-bridge trace as one self-contained HTML page.
//   trelmo-timeline trace.jsonl > timeline.html
//   trelmo-timeline trace.jsonl.1 trace.jsonl > timeline.html   (an older part first)
#include <fstream>
#include <iostream>
#include <string>

#include "timeline/timeline.h"

int main(int argc, char** argv) {
  // Help is looked for in the first argument only. The usage goes to standard error, since
  // standard output is normally redirected into the page; a missing argument exits with 2, a
  // request for help with 0.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cerr << "usage: trelmo-timeline TRACE.jsonl [MORE.jsonl ...] > timeline.html\n"
                 "Reads the files in order (\"-\" for standard input) and writes the page of "
                 "the last run they hold.\n";
    return argc < 2 ? 2 : 0;
  }
  // One reader takes all the inputs, so they must come oldest first, and finish() follows the last
  // of them.
  trelmo::timeline::Reader reader;
  std::string title;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    if (path == "-") {
      reader.read(std::cin);
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::cerr << "trelmo-timeline: cannot read " << path << "\n";
        return 1;
      }
      reader.read(in);
    }
    // The last path wins, in keeping with the page showing the last run.
    title = path;
  }
  const trelmo::timeline::Timeline timeline = reader.finish();
  if (timeline.records.empty()) {
    std::cerr << "trelmo-timeline: no trace records in the input\n";
    return 1;
  }
  for (const auto& warning : timeline.warnings) std::cerr << "trelmo-timeline: " << warning << "\n";
  std::cout << trelmo::timeline::renderHtml(timeline, "trelmo-bridge trace: " + title);
  return std::cout.good() ? 0 : 1;
}
