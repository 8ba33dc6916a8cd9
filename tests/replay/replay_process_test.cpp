// The real programs on the real clock: trelmo-bridge --trace on a world, trelmo-replay on
// the trace, trelmo-bridge on the world it wrote; the host sees the same events at about the
// same times. And how trelmo-replay answers input it cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"

namespace trelmo::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kPhone = "a4-c1-38-0f-22-10";
// The real clock on a loaded machine: a replayed answer may come this much earlier or later.
constexpr double kToleranceSeconds = 0.4;

// One step of the host: a command, then the event that ends the step (none: a moment).
struct Step {
  std::string command;
  std::string until;
};

struct Seen {
  std::string event;
  double secondsIntoStep;
};

class ReplayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trelmo-replay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::unsetenv("TRELMO_TRACE");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the bridge on `world` with the host's steps; every event on standard output, timed
  // from the command of its step.
  std::vector<Seen> drive(const std::string& world, const std::vector<Step>& steps,
                          const std::vector<std::string>& args = {}) {
    std::vector<Seen> seen;
    ChildProcess bridge(args, world);
    auto stepStart = Clock::now();
    const auto record = [&](const std::string& line) {
      seen.push_back({line, std::chrono::duration<double>(Clock::now() - stepStart).count()});
      return std::string(json::parse(line).at("t").as_string());
    };
    while (auto line = bridge.out().next())
      if (record(*line) == "ready") break;
    for (const Step& step : steps) {
      stepStart = Clock::now();
      bridge.writeStdin(step.command + "\n");
      if (step.until.empty()) {
        // A command without an answer (disconnect): what comes within a moment.
        while (auto line = bridge.out().next(300ms)) record(*line);
        continue;
      }
      bool ended = false;
      while (!ended) {
        auto line = bridge.out().next(20s);
        if (!line) break;
        ended = record(*line) == step.until;
      }
      EXPECT_TRUE(ended) << "no " << step.until << " after " << step.command;
    }
    bridge.closeStdin();
    EXPECT_EQ(bridge.waitExit(), 0);
    return seen;
  }

  // trelmo-replay's exit status, and what it wrote to its two streams.
  struct Result {
    int status;
    std::string out, err;
  };
  Result replay(const std::vector<std::string>& args) {
    ChildProcess tool(args, std::nullopt, SpawnOptions{TRELMO_REPLAY_PATH});
    Result result;
    result.out = tool.out().rest(20s);
    result.err = tool.err().rest(5s);
    result.status = tool.waitExit();
    return result;
  }

  // The round trip: traced run, world from the trace, the same steps on that world.
  void roundTrip(const std::string& world, const std::vector<Step>& steps) {
    const std::string trace = dir + "/t.jsonl", replayed = dir + "/replay.json";
    const auto original = drive(world, steps, {"--trace", trace, "--trace-data"});
    const Result made = replay({trace});
    ASSERT_EQ(made.status, 0) << made.err;
    // The run ended when the host closed the bridge's standard input: said on standard
    // error and in the world, since a world cannot end the input itself.
    const std::string end = "the host's input ended at ";
    EXPECT_NE(made.err.find(end), std::string::npos) << made.err;
    EXPECT_NE(made.err.find(" s (end of standard input)"), std::string::npos) << made.err;
    EXPECT_NE(made.out.find(end), std::string::npos) << made.out;
    std::ofstream(replayed) << made.out;
    const auto again = drive(replayed, steps);

    ASSERT_EQ(original.size(), again.size()) << made.out;
    for (std::size_t i = 0; i < original.size(); ++i) {
      EXPECT_EQ(original[i].event, again[i].event);
      EXPECT_NEAR(original[i].secondsIntoStep, again[i].secondsIntoStep, kToleranceSeconds)
          << original[i].event;
    }
  }

  std::string dir;
};

TEST_F(ReplayProcess, ARunOnTheDefaultWorldReplaysFromItsTrace) {
  roundTrip(TRELMO_WORLDS "/default.json",
            {{R"({"t":"scan","seconds":2})", "scan-done"},
             {R"({"t":"connect","addr":")" + kPhone + "\"}", "connected"},
             {R"({"t":"send","b64":"aGVsbG8="})", "data"},
             {R"({"t":"disconnect"})", ""}});
}

// A recovery: the phone never confirms the old channel's close, the new one waits 3 s.
TEST_F(ReplayProcess, ARecoveryReplaysFromItsTrace) {
  roundTrip(TRELMO_WORLDS "/close-unconfirmed.json",
            {{R"({"t":"connect","addr":")" + kPhone + "\"}", "connected"},
             {R"({"t":"disconnect"})", ""},
             {R"({"t":"connect","addr":")" + kPhone + "\"}", "connected"}});
}

TEST_F(ReplayProcess, InputThatMakesNoWorldIsRefusedWithItsReason) {
  const std::string good = dir + "/good.jsonl";
  drive(TRELMO_WORLDS "/default.json",
        {{R"({"t":"connect","addr":")" + kPhone + "\"}", "connected"}}, {"--trace", good});
  std::ifstream in(good);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u);
  const auto write = [&](const std::string& name, const std::vector<std::string>& content,
                         bool lastLineFeed = true) {
    std::ofstream out(dir + "/" + name);
    for (std::size_t i = 0; i < content.size(); ++i)
      out << content[i] << (i + 1 < content.size() || lastLineFeed ? "\n" : "");
    return dir + "/" + name;
  };
  auto newer = lines;
  newer[0].replace(newer[0].find("\"v\":1"), 5, "\"v\":2");
  auto damaged = lines;
  damaged[3] = "{\"k\":\"call\",\"ms\":";
  auto cut = lines;
  cut.push_back(R"({"k":"call","ms":9.5,"op":"isPai)");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: trelmo-replay"},
      {{"--frobnicate", good}, 2, "unknown option --frobnicate"},
      {{dir + "/missing.jsonl"}, 1, "missing.jsonl: cannot be read"},
      {{dir}, 1, ": cannot be read"},
      {{write("newer.jsonl", newer)},
       1,
       "the trace is of format version 2; this trelmo-replay reads version 1"},
      {{write("damaged.jsonl", damaged)}, 1, "line 4 is no trace record"},
      {{write("empty.jsonl", {})}, 1, "no trace records"},
      {{write("cut.jsonl", cut, /*lastLineFeed=*/false)}, 0, "the last line is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args.back());
    const Result r = replay(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }

  // What a cut trace still holds makes a world the bridge reads.
  const Result fromCut = replay({dir + "/cut.jsonl"});
  std::ofstream(dir + "/cut.json") << fromCut.out;
  ChildProcess bridge({}, dir + "/cut.json");
  const auto ready = bridge.out().next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::parse(*ready).at("t"), "ready");
  bridge.closeStdin();
  EXPECT_EQ(bridge.waitExit(), 0);
}

}  // namespace
}  // namespace trelmo::testing
