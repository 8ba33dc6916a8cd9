// A traced run turned into a world plays the same run: for the built-in world and every
// world in worlds/, the host's road of that world (the commands scripts/measure-roads.sh
// sends) runs traced on virtual time, trelmo-replay's conversion turns the trace into a
// world file, and the same road on that world gives the host the same events and notes in
// the same order at the same times.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/input_end.h"
#include "replay/replay.h"
#include "support/world_files.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* kPhone = "a4-c1-38-0f-22-10";
constexpr const char* kOutOfRange = "00-1b-dc-0f-77-01";
// Virtual time: the replay gives every answer at the microsecond the trace shows.
constexpr double kToleranceSeconds = 0.001;
// How long a road waits for one line (as the script does), and the run's tail after it.
constexpr auto kLimit = 90s;
constexpr auto kTail = 30s;

// One step of a host: a command, then a wait for a line that contains `until`, or a pause;
// or the end of its input, as the process meets it.
struct Step {
  std::string command;
  std::string until;
  std::chrono::milliseconds pause{0};
  bool endsInput = false;
};

Step send(std::string command) {
  return Step{std::move(command), {}, {}};
}
Step until(std::string text) {
  return Step{{}, std::move(text), {}};
}
Step pause(std::chrono::milliseconds d) {
  return Step{{}, {}, d};
}
Step endInput() {
  return Step{{}, {}, {}, true};
}
std::string connect(const std::string& address = kPhone) {
  return R"({"t":"connect","addr":")" + address + R"("})";
}

struct Road {
  std::string name;
  std::string world;  // a file of worlds/, or "" for the built-in world
  std::vector<Step> steps;
};

// The roads of scripts/measure-roads.sh, step for step.
std::vector<Road> roads() {
  const Step connected = until(" connected addr="), closed = until(" closed reason=");
  const Step scanDone = until(" scan-done"), found = until("получен опросом");
  return {
      {"answer", "", {send(connect()), connected}},
      {"adapter-off", "adapter-off.json", {send(connect()), closed}},
      {"silent-query", "silent-phone.json", {send(connect()), closed}},
      {"no-controller", "no-controller.json", {send(connect()), closed}},
      {"channel-retry", "channel-timeout.json", {send(connect()), connected}},
      {"pairing-repair", "stale-pairing.json", {send(connect()), connected}},
      {"paired-open-limit", "channel-never-opens.json", {send(connect()), found, found, closed}},
      {"unpaired-open-limit", "pairing-unconfirmed.json", {send(connect()), found, closed}},
      {"scan", "", {send(R"({"t":"scan","seconds":2})"), scanDone}},
      {"scan-deadline", "silent-inquiry.json", {send(R"({"t":"scan","seconds":2})"), scanDone}},
      {"scan-overtaken",
       "",
       {send(R"({"t":"scan","seconds":1})"), scanDone, pause(1s),
        send(R"({"t":"scan","seconds":10})"), scanDone}},
      {"page-out-of-range",
       "",
       {send(connect(kOutOfRange)), send(R"({"t":"pair","addr":"x"})"), until(" pair-result"),
        closed}},
      {"reconnect-after-disconnect",
       "",
       {send(connect()), connected, send(R"({"t":"disconnect"})"), send(connect()), connected}},
      {"reconnect-close-unconfirmed",
       "close-unconfirmed.json",
       {send(connect()), connected, send(R"({"t":"disconnect"})"), send(connect()), connected}},
      {"connect-again", "", {send(connect()), connected, send(connect()), connected}},
      {"power-lost", "power-lost.json", {send(connect()), connected, closed}},
  };
}

// A whole session for any world: connect to its first device, let every recovery run out,
// bytes both ways, disconnect, connect once more, a scan.
std::vector<Step> session(const sim::World& world) {
  const std::string address = world.devices.empty() ? kOutOfRange : world.devices.front().address;
  return {send(connect(address)),
          pause(120s),
          send(R"({"t":"send","b64":"aGVsbG8="})"),
          pause(1s),
          send(R"({"t":"disconnect"})"),
          pause(5s),
          send(connect(address)),
          pause(120s),
          send(R"({"t":"scan","seconds":3})"),
          pause(10s),
          send(R"({"t":"disconnect"})")};
}

sim::World worldFile(const std::string& name) {
  sim::WorldLoad load = sim::loadWorldFile(std::string(TRELMO_WORLDS) + "/" + name);
  EXPECT_TRUE(load.world) << name << ": " << load.error;
  return load.world ? std::move(*load.world) : sim::World{};
}

struct HostRun {
  std::vector<std::string> host;  // RecordingSink lines: "  1.234 connected addr=…"
  std::vector<json::object> trace;
};

HostRun drive(sim::World world, const std::vector<Step>& steps, bool withData = true) {
  TracedRig rig(std::move(world), withData);
  InputEnd inputEnd;
  rig.bridge->stopNewWorkAt(inputEnd);
  std::size_t seen = 0;
  for (const Step& step : steps) {
    if (step.endsInput) {
      rig.tracer.write(trace::Record("input-end").text("cause", "end of standard input"));
      inputEnd.reach();
    }
    if (!step.command.empty()) rig.commands->command(json::parse(step.command).as_object());
    if (!step.until.empty()) {
      bool found = false;
      for (auto waited = 0ms; !found && waited < kLimit; waited += 10ms) {
        rig.executor.fastForwardBy(10ms);
        for (; !found && seen < rig.inner.lines().size(); ++seen)
          found = rig.inner.lines()[seen].find(step.until) != std::string::npos;
      }
      EXPECT_TRUE(found) << "no line with " << step.until << " within " << kLimit.count() << " s";
    }
    rig.executor.fastForwardBy(step.pause);
  }
  rig.executor.fastForwardBy(kTail);
  return {rig.inner.lines(), rig.records()};
}

// The world trelmo-replay writes for a trace, read back as the bridge reads world files.
sim::World replayed(const std::vector<json::object>& trace, replay::Replay* out = nullptr) {
  replay::Replay replay = replay::worldFromTrace(trace);
  const std::string text = replay::worldFileText(replay);
  sim::WorldLoad load = sim::parseWorld(text);
  EXPECT_TRUE(load.world) << load.error << "\n" << text;
  if (out) *out = std::move(replay);
  return load.world ? std::move(*load.world) : sim::World{};
}

// Equal lines, times within the tolerance; on a difference, both runs side by side.
::testing::AssertionResult sameHostView(const std::vector<std::string>& original,
                                        const std::vector<std::string>& replay,
                                        double tolerance = kToleranceSeconds) {
  bool same = original.size() == replay.size();
  for (std::size_t i = 0; same && i < original.size(); ++i) {
    const double a = std::stod(original[i]), b = std::stod(replay[i]);
    const auto textOf = [](const std::string& line) { return line.substr(line.find(' ', 2)); };
    same = std::fabs(a - b) <= tolerance && textOf(original[i]) == textOf(replay[i]);
  }
  if (same) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the host saw something else\n";
  for (std::size_t i = 0; i < std::max(original.size(), replay.size()); ++i) {
    failure << (i < original.size() ? original[i] : "-")
            << "\n   replay: " << (i < replay.size() ? replay[i] : "-") << "\n";
  }
  return failure;
}

TEST(RoundTrip, TheRoadOfEveryWorldPlaysTheSameFromItsTrace) {
  std::set<std::string> covered;
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name + " on " + (road.world.empty() ? "the built-in world" : road.world));
    const sim::World world = road.world.empty() ? sim::defaultWorld() : worldFile(road.world);
    const HostRun original = drive(world, road.steps);
    ASSERT_FALSE(original.host.empty());
    const HostRun replay = drive(replayed(original.trace), road.steps);
    EXPECT_TRUE(sameHostView(original.host, replay.host));
    covered.insert(road.world);
  }
  EXPECT_TRUE(covered.count(""));
}

TEST(RoundTrip, AWholeSessionOnEveryWorldFilePlaysTheSameFromItsTrace) {
  std::vector<std::string> files;
  for (const auto& path : worldFiles(TRELMO_WORLDS)) files.push_back(path.filename().string());
  ASSERT_GE(files.size(), 15u);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const sim::World world = worldFile(file);
    const HostRun original = drive(world, session(world));
    const HostRun replay = drive(replayed(original.trace), session(world));
    EXPECT_TRUE(sameHostView(original.host, replay.host));
  }
}

// A name the search learns after finding the phone comes as late in the replay, measured
// from the search that learnt it: within the first search, or in a second one after the
// first ended too soon (begun once the first one's deadline has passed, which would end
// it); a search that never learns it leaves the world without it.
TEST(RoundTrip, ANameLearntAfterTheDeviceWasFoundArrivesAsLateInTheReplay) {
  const std::string scan3 = R"({"t":"scan","seconds":3})", scan1 = R"({"t":"scan","seconds":1})";
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<double> nameAfter;
  };
  const std::vector<Case> cases = {
      {"in the first search", {send(scan3), until(" scan-done")}, 1.7},
      {"in a second search",
       {send(scan1), until(" scan-done"), pause(3500ms), send(scan3), until(" scan-done")},
       1.7},
      {"never", {send(scan1), until(" scan-done"), send(connect()), until(" connected")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun original = drive(worldFile("name-later.json"), c.steps);
    replay::Replay made;
    const HostRun replay = drive(replayed(original.trace, &made), c.steps);
    EXPECT_TRUE(sameHostView(original.host, replay.host));

    const auto& devices = made.world.devices;
    const auto phoneAt = std::find_if(devices.begin(), devices.end(),
                                      [](const sim::DeviceSpec& d) { return d.address == kPhone; });
    ASSERT_NE(phoneAt, devices.end());
    const sim::DeviceSpec& phone = *phoneAt;
    ASSERT_EQ(phone.nameAfterSeconds.has_value(), c.nameAfter.has_value());
    if (c.nameAfter) {
      EXPECT_NEAR(*phone.nameAfterSeconds, *c.nameAfter, 1e-6);
      EXPECT_EQ(phone.name, "Pixel 7");
      const auto named = std::count_if(replay.host.begin(), replay.host.end(), [](auto& line) {
        return line.find(" device ") != std::string::npos &&
               line.find("Pixel 7") != std::string::npos;
      });
      EXPECT_EQ(named, 1) << ::testing::PrintToString(replay.host);
    } else {
      EXPECT_EQ(phone.name, std::nullopt);
    }
  }

  // A search that names a device whose name was known already is more than the world can
  // play (it reports a name only where there was none): the first name stays, with a word.
  HostRun scan = drive(sim::defaultWorld(), {send(scan3), until(" scan-done")});
  const auto found = std::find_if(scan.trace.begin(), scan.trace.end(), [](const auto& r) {
    return r.at("k") == "callback" && r.at("op") == "deviceInquiryDeviceFound" &&
           r.at("dev") == kPhone;
  });
  ASSERT_NE(found, scan.trace.end());
  json::object renamed = {
      {"k", "callback"},         {"ms", found->at("ms")}, {"op", "deviceInquiryDeviceNameUpdated"},
      {"inq", found->at("inq")}, {"dev", kPhone},         {"name", "Pixel 7 Pro"},
      {"remaining", 0}};
  scan.trace.insert(found + 1, std::move(renamed));
  replay::Replay made;
  replayed(scan.trace, &made);
  const auto& phone = made.world.devices.front();
  ASSERT_EQ(phone.address, kPhone);
  EXPECT_EQ(phone.name, "Pixel 7");
  EXPECT_FALSE(phone.nameAfterSeconds.has_value());
  EXPECT_TRUE(std::any_of(made.warnings.begin(), made.warnings.end(), [](const std::string& w) {
    return w.find("already known as \"Pixel 7\"") != std::string::npos;
  })) << ::testing::PrintToString(made.warnings);
}

// A run that ended with the host's input: no world can end it, so the replay says when and
// why, and the same commands with the input ended at that moment play the same.
TEST(RoundTrip, AnInputEndIsSaidAndPlaysTheSameWhenTheReplayEndsItsInputThen) {
  // The host leaves while the phone's service query is unanswered (3 s after the page's
  // 0.2 s): no re-query is started for a host that is gone.
  const HostRun original =
      drive(worldFile("silent-phone.json"), {send(connect()), pause(3s), endInput()});
  replay::Replay made;
  const sim::World world = replayed(original.trace, &made);
  ASSERT_TRUE(made.inputEndedSeconds.has_value());
  EXPECT_NEAR(*made.inputEndedSeconds, 3.2, 1e-6);
  EXPECT_EQ(made.inputEndCause, "end of standard input");
  const std::string said = "the host's input ended at 3.200 s (end of standard input)";
  EXPECT_NE(made.description.find(said), std::string::npos) << made.description;
  EXPECT_TRUE(std::any_of(made.warnings.begin(), made.warnings.end(),
                          [&](const std::string& w) { return w.find(said) != std::string::npos; }));

  // The replay's host waits that long after its connect, whose page holds the clock 0.2 s.
  const auto endsAt =
      std::chrono::milliseconds(std::lround(*made.inputEndedSeconds * 1000)) - 200ms;
  EXPECT_TRUE(
      sameHostView(original.host, drive(world, {send(connect()), pause(endsAt), endInput()}).host));
  // Where the replay's host does not end its input, the bridge goes on past the run.
  EXPECT_FALSE(sameHostView(original.host, drive(world, {send(connect()), pause(endsAt)}).host));
}

// A trace made before `services` records carried their records: the records are what the
// bridge asked of them, and what it never asked is said.
TEST(RoundTrip, ATraceWithoutTheRecordsOfAnAnswerReplaysFromTheQuestionsAsked) {
  const Road road = roads()[5];  // pairing-repair
  ASSERT_EQ(road.name, "pairing-repair");
  HostRun original = drive(worldFile(road.world), road.steps);
  for (json::object& r : original.trace) r.erase("records");
  replay::Replay made;
  const HostRun replay = drive(replayed(original.trace, &made), road.steps);
  EXPECT_TRUE(sameHostView(original.host, replay.host));
}

// Without --trace-data the bytes the phone sent are not known: the replay sends as many
// zero bytes at the same times, and says so in the world and on standard error.
TEST(RoundTrip, BytesNotRecordedAreReplayedAsZeroBytesAndSaidSo) {
  const std::vector<Step> steps = {send(connect()), until(" closed reason=")};
  const HostRun original = drive(worldFile("phone-closes.json"), steps, /*withData=*/false);
  replay::Replay made;
  const HostRun replay = drive(replayed(original.trace, &made), steps, /*withData=*/false);

  ASSERT_EQ(made.world.devices.size(), 1u);
  const auto& sends = made.world.devices[0].sends;
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].bytes, std::vector<std::uint8_t>(14, 0));  // "VELTORA READY\n"
  EXPECT_NE(made.deviceComments[0].find("--trace-data"), std::string::npos);
  EXPECT_TRUE(std::any_of(made.warnings.begin(), made.warnings.end(), [](const std::string& w) {
    return w.find("--trace-data") != std::string::npos;
  }));

  // The same events at the same times; only the data's bytes differ.
  ASSERT_EQ(original.host.size(), replay.host.size());
  std::size_t dataEvents = 0;
  for (std::size_t i = 0; i < original.host.size(); ++i) {
    if (original.host[i].find(" data b64=") != std::string::npos) {
      ++dataEvents;
      EXPECT_EQ(original.host[i].substr(0, 8), replay.host[i].substr(0, 8));
      EXPECT_NE(replay.host[i].find(" data b64=AAAA"), std::string::npos) << replay.host[i];
    } else {
      EXPECT_EQ(original.host[i], replay.host[i]);
    }
  }
  EXPECT_EQ(dataEvents, 2u);
}

// What a trace does not show stays unknown, said in the world's comments: a permission
// prompt not answered while the run lasted, how a search goes when none was made.
TEST(RoundTrip, WhatTheTraceCannotTellIsSaidInTheWorld) {
  sim::World world = worldFile("permission-prompt.json");
  world.adapter.promptAnswerAfterSeconds = 1000;  // not within the run
  const HostRun prompt = drive(world, {send(connect()), pause(5s), send(connect())});
  replay::Replay made;
  replayed(prompt.trace, &made);
  EXPECT_FALSE(made.world.adapter.promptAnswer.has_value());
  EXPECT_EQ(made.world.adapter.authorization, 0);
  EXPECT_NE(made.adapterComment.find("permission prompt"), std::string::npos)
      << made.adapterComment;

  const HostRun connectOnly = drive(sim::defaultWorld(), {send(connect()), pause(2s)});
  replayed(connectOnly.trace, &made);
  EXPECT_NE(made.adapterComment.find("no search was made"), std::string::npos)
      << made.adapterComment;
  ASSERT_EQ(made.world.devices.size(), 1u);  // the others never showed
  EXPECT_FALSE(made.world.devices[0].foundAfterSeconds.has_value());
  EXPECT_NE(made.deviceComments[0].find("no search was made"), std::string::npos);
  EXPECT_NE(made.deviceComments[0].find("nothing was written to it"), std::string::npos);
  EXPECT_FALSE(made.warnings.empty());
}

// A text the trace cut at its cap stays cut in the world, and the tool says so.
TEST(RoundTrip, ATextCutInTheTraceIsSaidSo) {
  HostRun scan = drive(sim::defaultWorld(), {send(R"({"t":"scan","seconds":2})"), pause(3s)});
  for (json::object& r : scan.trace) {
    if (r.at("k") == "call" && r.at("op") == "name") {
      r["truncated"] = true;
      break;
    }
  }
  replay::Replay made;
  replayed(scan.trace, &made);
  EXPECT_TRUE(std::any_of(made.warnings.begin(), made.warnings.end(), [](const std::string& w) {
    return w.find("(name at 0.000 s) was cut in the trace") != std::string::npos;
  }));
}

// A phone that answers at once after a long page: the answer comes right after the
// question the paging task asked once the page returned, never before it.
TEST(RoundTrip, AnAnswerRightAfterALongPageReplaysAfterThePage) {
  sim::World world = sim::defaultWorld();
  ASSERT_FALSE(world.devices.empty());
  world.devices[0].openConnectionSeconds = 3;
  ASSERT_FALSE(world.devices[0].queries.empty());
  world.devices[0].queries[0].afterSeconds = 0;
  world.devices[0].opens = {sim::OpenSpec{}};
  world.devices[0].opens[0].afterSeconds = 0;
  const std::vector<Step> steps = {send(connect()), until(" connected addr=")};
  const HostRun original = drive(world, steps);
  const sim::World made = replayed(original.trace);
  ASSERT_FALSE(made.devices.empty());
  ASSERT_FALSE(made.devices[0].queries.empty());
  EXPECT_EQ(made.devices[0].queries[0].afterSeconds, 0);
  EXPECT_TRUE(sameHostView(original.host, drive(made, steps).host));
}

// Every delay written is one the bridge's loader accepts, also where the trace's times put
// an effect before its cause: a search that started right after a long page (its find is
// placed within the hold), and a trace whose find or close confirmation comes before its
// question. replayed() loads each world with the bridge's own loader.
TEST(RoundTrip, EveryDelayWrittenIsOneTheLoaderAccepts) {
  sim::World world = sim::defaultWorld();
  ASSERT_GE(world.devices.size(), 3u);
  world.devices[0].openConnectionSeconds = 3;
  for (auto& device : world.devices) device.foundAfterSeconds = 0;
  const std::vector<Step> steps = {send(connect()), send(R"({"t":"scan","seconds":2})"),
                                   until(" scan-done"), send(R"({"t":"disconnect"})"),
                                   pause(2s)};
  HostRun run = drive(world, steps);
  const sim::World made = replayed(run.trace);
  EXPECT_TRUE(sameHostView(run.host, drive(made, steps).host));

  // The same trace damaged: each find, and each close confirmed, a second before it was asked.
  std::optional<double> inquiryStart, closeAsked;
  int finds = 0, closes = 0;
  for (json::object& r : run.trace) {
    if (!r.contains("ms") || !r.contains("op")) continue;
    const double ms = r.at("ms").to_number<double>();
    if (r.at("k") == "call" && r.at("op") == "start" && r.contains("inq")) inquiryStart = ms;
    if (r.at("k") == "call" && r.at("op") == "closeChannel") closeAsked = ms;
    if (r.at("k") == "callback" && r.at("op") == "deviceInquiryDeviceFound" && inquiryStart) {
      r["ms"] = *inquiryStart - 1000;
      ++finds;
    }
    if (r.at("k") == "callback" && r.at("op") == "rfcommChannelClosed" && closeAsked) {
      r["ms"] = *closeAsked - 1000;
      ++closes;
    }
  }
  ASSERT_GT(finds, 0);
  ASSERT_GT(closes, 0);
  const sim::World damaged = replayed(run.trace);
  for (const sim::DeviceSpec& device : damaged.devices) {
    SCOPED_TRACE(device.address);
    EXPECT_GE(device.foundAfterSeconds.value_or(0), 0);
    EXPECT_GE(device.closeConfirmedAfterSeconds.value_or(0), 0);
  }
}

// Sizes no phone gives, from a damaged trace, are left out with a warning.
TEST(RoundTrip, ImpossibleSizesInADamagedTraceAreLeftOutAndSaidSo) {
  HostRun run = drive(sim::defaultWorld(),
                      {send(connect()), until(" connected addr="),
                       send(R"({"t":"send","b64":"aGVsbG8="})"), pause(1s)});
  bool counted = false, piece = false;
  for (json::object& r : run.trace) {
    if (r.at("k") == "call" && r.at("op") == "services" && !counted) {
      r.erase("records");
      r["count"] = -1;
      counted = true;
    } else if (r.at("k") == "callback" && r.at("op") == "rfcommChannelData" && !piece) {
      r.erase("b64");
      r["len"] = std::int64_t{1} << 40;
      piece = true;
    }
  }
  ASSERT_TRUE(counted && piece);
  replay::Replay made;
  replayed(run.trace, &made);
  for (const char* said : {"counts -1 records", "1099511627776 bytes at"}) {
    EXPECT_TRUE(std::any_of(made.warnings.begin(), made.warnings.end(), [said](const std::string& w) {
      return w.find(said) != std::string::npos;
    })) << said;
  }
}

// The comparison sees a world that answers differently: a replay whose phone answers its
// query 5 ms later shows the later times.
TEST(RoundTrip, ADifferentAnswerIsSeen) {
  const std::vector<Step> steps = {send(connect()), until(" connected addr=")};
  const HostRun original = drive(sim::defaultWorld(), steps);
  sim::World changed = replayed(original.trace);
  ASSERT_FALSE(changed.devices.empty());
  ASSERT_FALSE(changed.devices[0].queries.empty());
  changed.devices[0].queries[0].afterSeconds += 0.005;
  EXPECT_FALSE(sameHostView(original.host, drive(changed, steps).host));
}

}  // namespace
}  // namespace trelmo::testing
