// Randomized runs of the whole bridge against the simulated stack: for each seed a random
// world and a random timed list of host commands, run on virtual time well past every
// limit, then checked against the rules that must hold for any run. A failing seed prints
// the world and the whole trace; it replays exactly with the single-seed test below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/decoded_payload.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bridge/bridge.h"
#include "bridge_invariants.h"
#include "random_scenario.h"

namespace trelmo::testing {
namespace {

// Enough that the rarer situations (a connect to the phone whose channel is open, then
// the phone's bytes or a send) come up in hundreds of runs: about 2 s in an optimised
// build. Under the address sanitizer every run costs some thirty times more, and what it
// looks for (memory faults) the first few thousand seeds meet as well.
#if defined(__SANITIZE_ADDRESS__)  // GCC
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)  // Clang
constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
constexpr std::uint64_t kSeedCount = kUnderAddressSanitizer ? 4000 : 20000;
// Longer than the longest chain an attempt can run through on its own (a silent query,
// a repair, a fresh re-query, an unpaired open of 60 s, ...), and than every scan deadline.
constexpr std::chrono::seconds kSettle{300};

struct PlayedRun {
  std::vector<TraceEntry> trace;
  RunEnd end;
};

PlayedRun play(const RandomScenario& scenario) {
  VirtualExecutor executor;
  ChannelOpenFlag channelFlag;
  TraceSink sink(executor, channelFlag);
  sim::SimStack stack(executor, scenario.world);
  std::shared_ptr<Bridge> bridge = Bridge::create(executor, stack, sink, channelFlag);

  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    // A page may have held the main thread past the step's moment: it then runs at once.
    const double wait =
        step.atSeconds - FractionalSeconds(executor.now().time_since_epoch()).count();
    executor.fastForwardBy(
        std::chrono::duration_cast<Duration>(FractionalSeconds(wait > 0 ? wait : 0.0)));
    sink.beginStep(static_cast<int>(i), step);
    switch (step.op) {
      case Step::Op::Scan:
        bridge->scan(step.seconds);
        break;
      case Step::Op::StopScan:
        bridge->stopScan();
        break;
      case Step::Op::Pair:
        bridge->pair(step.address);
        break;
      case Step::Op::Connect:
        bridge->connect(step.address, ConnectOptions::byHost(step.autoReconnect));
        break;
      case Step::Op::Send:
        // Every other valid payload comes as a large send's does: decoded by the reader.
        if (step.validPayload && i % 2 == 1) {
          std::vector<std::uint8_t> raw;
          decodeBase64Strict(step.base64, raw);
          DecodedPayload bytes;
          bytes.append(raw.data(), raw.size());
          bridge->send(bytes);
        } else {
          bridge->send(step.base64);
        }
        break;
      case Step::Op::Disconnect:
        bridge->disconnect();
        break;
      case Step::Op::PhoneSends:
        stack.phoneSends(step.address, step.bytes);
        break;
      case Step::Op::PhoneCloses:
        stack.phoneClosesChannel(step.address);
        break;
    }
    sink.endStep();
  }
  executor.fastForwardBy(kSettle);

  PlayedRun run;
  run.end.channelOpen = channelFlag.isChannelOpen();
  run.end.pendingWork = executor.pendingCount();
  run.end.connectedAddress = bridge->state().connectedAddress;
  run.trace = sink.entries();
  return run;
}

std::string report(const RandomScenario& scenario, const PlayedRun& run,
                   const std::vector<std::string>& violations) {
  std::ostringstream out;
  out << "seed " << scenario.seed << " (replay: TRELMO_SEED=" << scenario.seed
      << " ./randomized_scenarios_test --gtest_filter='*OneSeed*')\n";
  for (const std::string& v : violations) out << "  VIOLATION " << v << "\n";
  out << describeWorld(scenario.world);
  for (std::size_t i = 0; i < run.trace.size(); ++i) {
    out << "  #" << i << " " << run.trace[i].render() << "\n";
  }
  return out.str();
}

// Texts that must turn up somewhere in the runs, or the invariants would guard paths the
// seeds never reach.
const std::vector<std::string>& outcomesToReach() {
  static const std::vector<std::string> wanted = {"connected",
                                                  "data",
                                                  "scan-done",
                                                  "device",
                                                  "pair-result",
                                                  "reason=телефон закрыл соединение",
                                                  "reason=канал не открылся",
                                                  "reason=нет службы робота",
                                                  "reason=опрос служб не ответил",
                                                  "reason=опрос служб не удался",
                                                  "reason=опрос служб не начался",
                                                  "reason=неизвестный адрес",
                                                  "reason=нет разрешения",
                                                  "reason=Bluetooth на Маке выключен",
                                                  "reason=телефон помнит старое сопряжение",
                                                  "error=запись в канал не удалась",
                                                  "text=сопряжение устарело",
                                                  "note: соединение: канал открылся после отмены",
                                                  "note: соединение: жду, пока закроется",
                                                  "note: соединение: в ответе нет службы робота",
                                                  "не открылся за 6 с",
                                                  "recovered=true",
                                                  "recovered=false"};
  return wanted;
}

TEST(RandomizedScenarios, EveryRunKeepsTheHostsRules) {
  const std::vector<std::string>& wanted = outcomesToReach();
  std::vector<bool> reached(wanted.size(), false);
  RuleReach reach;
  for (std::uint64_t seed = 1; seed <= kSeedCount; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomScenario scenario = makeRandomScenario(seed);
    const PlayedRun run = play(scenario);
    const std::vector<std::string> violations =
        checkInvariants(scenario, run.trace, run.end, &reach);
    ASSERT_TRUE(violations.empty()) << report(scenario, run, violations);  // one story is enough
    for (const TraceEntry& e : run.trace) {
      const std::string line = e.render();
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (line.find(wanted[i]) != std::string::npos) reached[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_TRUE(reached[i]) << "no seed reaches: " << wanted[i];
  }
  // The rules on the host's view of an attempt are only worth as much as the situations
  // they were checked in.
  std::printf(
      "over %llu seeds: %d sends or phone bytes after closed, %d connected over an earlier "
      "attempt, %d gate stops over an earlier attempt, %d scans over a running scan\n",
      static_cast<unsigned long long>(kSeedCount), reach.bytesAfterClosed,
      reach.connectedOverEarlierAttempt, reach.gateStopsOverAttempt, reach.scansOverScan);
  EXPECT_GT(reach.bytesAfterClosed, 0);
  EXPECT_GT(reach.connectedOverEarlierAttempt, 0);
  EXPECT_GT(reach.gateStopsOverAttempt, 0);
  EXPECT_GT(reach.scansOverScan, 0);
}

// The same seed always gives the same world, commands and output.
TEST(RandomizedScenarios, ASeedReplaysExactly) {
  for (std::uint64_t seed : {7u, 101u, 333u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomScenario scenario = makeRandomScenario(seed);
    EXPECT_EQ(scenario.world, makeRandomScenario(seed).world);
    std::vector<std::string> first;
    std::vector<std::string> second;
    for (const TraceEntry& e : play(scenario).trace) first.push_back(e.render());
    for (const TraceEntry& e : play(scenario).trace) second.push_back(e.render());
    EXPECT_EQ(first, second);
  }
}

// TRELMO_SEED=<n> replays one seed and prints its trace even when it passes.
TEST(RandomizedScenarios, OneSeed) {
  const char* seedText = std::getenv("TRELMO_SEED");
  if (!seedText) GTEST_SKIP() << "set TRELMO_SEED to replay one seed";
  const std::uint64_t seed = std::strtoull(seedText, nullptr, 10);
  const RandomScenario scenario = makeRandomScenario(seed);
  const PlayedRun run = play(scenario);
  const std::vector<std::string> violations = checkInvariants(scenario, run.trace, run.end);
  std::printf("%s", report(scenario, run, violations).c_str());
  EXPECT_TRUE(violations.empty());
}

}  // namespace
}  // namespace trelmo::testing
