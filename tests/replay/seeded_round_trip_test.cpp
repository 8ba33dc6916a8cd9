// The seeded random scenarios of the robustness tests as round trips: each seed's world and
// host commands run traced on virtual time, the trace becomes a world, and the same commands
// on it show the host the same. The phone's own sends and closes that the scenarios inject
// from outside are left out: a world plays them only as its app's conduct after each open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "random_scenario.h"
#include "replay/replay.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// About 1.5 s in an optimised build; the address sanitizer makes each run some thirty
// times dearer.
#if defined(__SANITIZE_ADDRESS__)  // GCC
constexpr std::uint64_t kSeeds = 300;
#elif defined(__has_feature)  // Clang
constexpr std::uint64_t kSeeds = __has_feature(address_sanitizer) ? 300 : 5000;
#else
constexpr std::uint64_t kSeeds = 5000;
#endif
constexpr auto kSettle = 300s;

std::vector<std::string> play(const sim::World& world, const std::vector<Step>& steps,
                              std::vector<boost::json::object>* trace = nullptr) {
  TracedRig rig(world, /*withData=*/true);
  for (const Step& step : steps) {
    const double wait =
        step.atSeconds - FractionalSeconds(rig.executor.now().time_since_epoch()).count();
    rig.executor.fastForwardBy(
        std::chrono::duration_cast<Duration>(FractionalSeconds(wait > 0 ? wait : 0.0)));
    // As the host sends them, so that the trace records each command.
    boost::json::object command;
    switch (step.op) {
      case Step::Op::Scan:
        command = {{"t", "scan"}, {"seconds", step.seconds}};
        break;
      case Step::Op::StopScan:
        command = {{"t", "stop-scan"}};
        break;
      case Step::Op::Pair:
        command = {{"t", "pair"}, {"addr", step.address}};
        break;
      case Step::Op::Connect:
        command = {{"t", "connect"}, {"addr", step.address}, {"auto", step.autoReconnect}};
        break;
      case Step::Op::Send:
        command = {{"t", "send"}, {"b64", step.base64}};
        break;
      case Step::Op::Disconnect:
        command = {{"t", "disconnect"}};
        break;
      case Step::Op::PhoneSends:
      case Step::Op::PhoneCloses:
        continue;
    }
    rig.commands->command(command);
  }
  rig.executor.fastForwardBy(kSettle);
  if (trace) *trace = rig.records();
  return rig.inner.lines();
}

TEST(SeededRoundTrip, EverySeedsRunPlaysTheSameFromItsTrace) {
  int failures = 0, unplayable = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds && failures < 3; ++seed) {
    RandomScenario scenario = makeRandomScenario(seed);
    std::erase_if(scenario.steps, [](const Step& s) {
      return s.op == Step::Op::PhoneSends || s.op == Step::Op::PhoneCloses;
    });
    std::vector<boost::json::object> trace;
    const auto original = play(scenario.world, scenario.steps, &trace);
    const replay::Replay made = replay::worldFromTrace(trace);
    const sim::WorldLoad load = sim::parseWorld(replay::worldFileText(made));
    ASSERT_TRUE(load.world) << "seed " << seed << ": " << load.error;
    const auto replayed = play(*load.world, scenario.steps);
    const bool said = std::any_of(made.warnings.begin(), made.warnings.end(), [](auto& w) {
      return w.find("the world cannot play") != std::string::npos;
    });
    if (original != replayed && said) {
      ++unplayable;
    } else if (original != replayed) {
      ++failures;
      std::string both;
      for (std::size_t i = 0; i < std::max(original.size(), replayed.size()); ++i)
        both += (i < original.size() ? original[i] : "-") +
                "\n   replay: " + (i < replayed.size() ? replayed[i] : "-") + "\n";
      std::string steps;
      for (const Step& s : scenario.steps) steps += "  " + s.describe() + "\n";
      ADD_FAILURE() << "seed " << seed << "\n"
                    << describeWorld(scenario.world) << steps << both
                    << replay::worldFileText(made);
    }
  }
  // Runs where the platform did what no world can play (a link dropping between two looks
  // with no power change seen) are told apart by the tool's warning; they stay few.
  EXPECT_LE(unplayable, static_cast<int>(kSeeds / 10));
  std::printf("%d of %llu seeds showed what a world cannot play, and said so\n", unplayable,
              static_cast<unsigned long long>(kSeeds));
}

}  // namespace
}  // namespace trelmo::testing
