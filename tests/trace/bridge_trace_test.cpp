// What the trace records of a bridge at work: the road of a connection and the recovery
// paths, stack calls in order with their statuses, and delayed work that finds itself
// stale marked as dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "bridge/bridge_fixture.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

using Lines = std::vector<std::string>;

// The trace in brief, without notes, the header-free kinds only.
Lines outline(const TracedRig& rig, bool withQuestions = false) {
  // Calls that ask the stack for something rather than make it act. They are left out of the
  // outline unless wanted, so that an expected sequence does not change with each extra question.
  // A new question that is not added here will appear in the outlines.
  static const std::set<std::string> questions = {"authorization",
                                                  "hostControllerPoweredOn",
                                                  "isPaired",
                                                  "isConnected",
                                                  "addressString",
                                                  "name",
                                                  "classOfDevice",
                                                  "getRFCOMMChannelID",
                                                  "getServiceName",
                                                  "hasServiceFromArray",
                                                  "respondsToRemove",
                                                  "services",
                                                  "localizedComputerName",
                                                  "getMTU"};
  Lines out;
  for (const auto& r : rig.records()) {
    if (r.at("k") == "note") continue;
    // The name is looked up for calls alone; records of other kinds are kept whatever they are
    // called.
    if (!withQuestions && r.at("k") == "call" &&
        questions.count(std::string(r.at("op").as_string())))
      continue;
    out.push_back(brief(r));
  }
  return out;
}

// Pins the whole sequence from command to connection. The timers are not cancelled when the
// channel opens: they come due later, find nothing left to do and are recorded as dropped, which
// is why those three lines follow "event connected".
TEST(BridgeTrace, TheRoadOfAConnectionInOrder) {
  TracedRig rig(worldWith({robotPhone()}));
  rig.commands->connect(kPhone, false);
  // Long enough for the last of these timers, the open time limit, to come due 15 s after the
  // channel was asked for.
  rig.executor.fastForwardBy(20s);

  const std::string dev = std::string(" dev=") + kPhone;
  EXPECT_TRUE(
      SameLines(outline(rig), {
                                  "cmd connect",
                                  "epoch ep=1 cause=connect",
                                  "call deviceWithAddressString ret=true",
                                  "call openConnection" + dev + " ret=0",
                                  "timer scheduled silence-watchdog",
                                  "call performSDPQuery" + dev + " ret=0",
                                  "callback sdpQueryComplete" + dev + " status=0",
                                  "call openRFCOMMChannelAsync" + dev + " ch=1 channel_id=3 ret=0",
                                  "timer scheduled retry-check",
                                  "timer scheduled open-timeout",
                                  "callback rfcommChannelOpenComplete ch=1 status=0",
                                  "event connected",
                                  "timer dropped retry-check why=channel opened",
                                  "timer dropped silence-watchdog why=no query outstanding",
                                  "timer dropped open-timeout why=channel opened",
                              }));
}

// An event is recorded as it was sent: a list stays a list, a cut payload marks the record.
TEST(BridgeTrace, EventsAreRecordedAsSent) {
  // Emits straight into the rig's sink, with no command run, so the trace holds these two records
  // and nothing else.
  TracedRig rig(worldWith({robotPhone()}), /*withData=*/true);
  rig.sink.emit(Event("ready").integer("protocol", 2).json("features", R"(["a","b"])"));
  // Four characters past the limit are enough to have the payload cut.
  rig.sink.emit(Event("data").plainText("b64", std::string(trace::kMaxDataBytesPerRecord + 4, 'A')));

  const auto records = rig.records();
  ASSERT_EQ(records.size(), 2u);
  // Compared as parsed JSON, so "features" must be a real array; the same characters stored as a
  // text would not be equal.
  EXPECT_EQ(records[0].at("e"), boost::json::parse(R"({"t":"ready","protocol":2,"features":["a","b"]})"));
  EXPECT_EQ(records[1].at("truncated"), true);
  // The mark belongs to the record around the event. Inside "e" it would look like a field that
  // had been sent.
  EXPECT_FALSE(records[1].at("e").as_object().contains("truncated"));
}

// Walks the trace once and checks two rules: times never go back, and a record carries the number
// given by the latest epoch record before it.
TEST(BridgeTrace, RecordsCarryTheExecutorsTimeAndTheEpochThatIsCurrent) {
  TracedRig rig(worldWith({robotPhone()}));
  // Moves the clock off zero first, so that a time of 1000 ms shows that the executor's clock is
  // being read.
  rig.executor.fastForwardBy(1s);
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(20s);
  rig.commands->disconnect();
  rig.executor.fastForwardBy(1s);

  const auto records = rig.records();
  EXPECT_EQ(records.front().at("ms").to_number<double>(), 1000.0);  // the connect at 1 s
  double last = 0;
  // Records before the first epoch record are expected to carry 0.
  std::int64_t epoch = 0;
  for (const auto& r : records) {
    const double ms = r.at("ms").to_number<double>();
    EXPECT_GE(ms, last) << boost::json::serialize(r);
    last = ms;
    const std::string k(r.at("k").as_string());
    if (k == "epoch") epoch = r.at("ep").as_int64();
    // The check is limited to these four kinds. A command, for one, is recorded ahead of the epoch
    // it causes: "cmd connect" comes before "epoch ep=1".
    if (k == "call" || k == "callback" || k == "note" || k == "event") {
      EXPECT_EQ(r.at("ep"), epoch) << boost::json::serialize(r);
    }
  }
  // The disconnect moves the epoch on; the close it asks for belongs to the new one.
  const Lines all = outline(rig);
  // The last four lines cover the disconnect: the command, the new epoch 2, the close asked for
  // and its callback. The loop above has already checked that the last two carry epoch 2.
  const Lines tail(all.end() - 4, all.end());
  EXPECT_TRUE(SameLines(tail, {"cmd disconnect", "epoch ep=2 cause=disconnect",
                               "call closeChannel ch=1", "callback rfcommChannelClosed ch=1"}));
}

// A services record carries the records as the stack reported them, including what the
// bridge never asks of a record that offers no channel.
TEST(BridgeTrace, AnAnswersRecordsAreRecordedWhole) {
  // The first record has no channel and the second does, so both forms of "channel_id" appear:
  // null and 3.
  sim::DeviceSpec phone = robotPhone();
  phone.queries[0].records = {sim::RecordSpec{std::string("Audio"), std::nullopt, true},
                              sim::RecordSpec{std::string("VELTORA"), 3, true}};
  TracedRig rig(worldWith({phone}));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(20s);
  for (const auto& r : rig.records()) {
    if (r.at("k") != "call" || r.at("op") != "services") continue;
    // Compared as text, which also fixes the order of the keys within each record.
    EXPECT_EQ(boost::json::serialize(r.at("records")),
              R"([{"name":"Audio","channel_id":null,"spp":true},)"
              R"({"name":"VELTORA","channel_id":3,"spp":true}])");
    return;
  }
  // Reached when no services call was found; without it, a trace lacking the record would pass.
  ADD_FAILURE() << "no services record";
}

// EXPECT is used because ASSERT cannot stand in a function that returns a value. On a failed load
// the test is marked as failed and goes on with a default world instead of reading an empty
// optional.
sim::World worldFile(const char* name) {
  sim::WorldLoad load = sim::loadWorldFile(std::string(TRELMO_WORLDS) + "/" + name);
  EXPECT_TRUE(load.world.has_value()) << load.error;
  return load.world.value_or(sim::World{});
}

// The records from the first one of `kind`/`op` on, with their times in seconds.
Lines timedFrom(const TracedRig& rig, const std::string& first) {
  Lines out;
  bool on = false;
  for (const auto& r : rig.records()) {
    if (r.at("k") == "note") continue;
    const std::string line = brief(r);
    // Stays true from the first match on, so later records are kept whether they match or not.
    on = on || line.rfind(first, 0) == 0;
    // Calls shown without a return value are skipped, except closeChannel, which the retry test
    // looks for.
    if (!on || (r.at("k") == "call" && line.find(" ret=") == std::string::npos &&
                line.find("closeChannel") == std::string::npos))
      continue;
    char at[16];
    // Milliseconds become seconds with one decimal, seven characters with the space: 6000 gives "
    // 6.0 ".
    std::snprintf(at, sizeof at, "%6.1f ", r.at("ms").to_number<double>() / 1000);
    out.push_back(at + line);
  }
  return out;
}

// The times are measured from the first open request, not from the start, so the steps before it
// may take longer without disturbing the checks.
TEST(BridgeTrace, AChannelThatDoesNotOpenIsRetriedAndTheFirstOpensTimeLimitIsDropped) {
  TracedRig rig(worldFile("channel-timeout.json"));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(40s);

  const Lines lines = timedFrom(rig, "call openRFCOMMChannelAsync");
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // The first open (channel 1) is silent: the retry check runs at 6 s after it, closes it
  // and asks afresh; its own time limit at 15 s finds another channel current.
  ASSERT_FALSE(lines.empty());
  // stod skips the leading spaces and stops after the number, so it reads the time prefix of the
  // line.
  const double open1 = std::stod(lines.front());
  // Builds a line with the same format as timedFrom, because the lines are compared as whole
  // texts.
  const auto at = [&](double seconds, const std::string& rest) {
    char t[16];
    std::snprintf(t, sizeof t, "%6.1f ", open1 + seconds);
    return t + rest;
  };
  // Closing the silent channel at 6 s is followed by the reset step 1.5 s later, at 7.5 s. The
  // time limit of the first open still comes due at 15 s, and must be dropped so that it does not
  // end the second attempt.
  EXPECT_TRUE(has(at(6, "timer run retry-check"))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(at(6, "call closeChannel ch=1")));
  EXPECT_TRUE(has(at(7.5, "timer run reset-step")));
  EXPECT_TRUE(has(at(15, "timer dropped open-timeout why=channel moved on")));
  // Starts one line further on, since the first line is itself an open request.
  const auto second = std::find_if(lines.begin() + 1, lines.end(), [](const std::string& l) {
    return l.find("call openRFCOMMChannelAsync") != std::string::npos;
  });
  // ASSERT, because the line is dereferenced next.
  ASSERT_NE(second, lines.end());
  EXPECT_NE(second->find("ch=2 channel_id=3 ret=0"), std::string::npos) << *second;
  EXPECT_TRUE(std::any_of(second, lines.end(), [](const std::string& l) {
    return l.find("callback rfcommChannelOpenComplete ch=2 status=0") != std::string::npos;
  }));
  EXPECT_TRUE(has(lines.back().substr(0, 7) + "event connected") ||
              std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("event connected"); }));
}

// Follows the repair from start to end: the query stays silent until the watchdog runs, the
// pairing is removed, and after a pause the device is connected afresh.
TEST(BridgeTrace, AStalePairingRepairFromTheSilentQueryToTheNewPairing) {
  TracedRig rig(worldFile("stale-pairing.json"));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(90s);

  Lines repair;
  for (const auto& r : rig.records()) {
    const std::string line = brief(r);
    // Scheduling is left out; what counts here is whether a timer ran or was dropped.
    if (r.at("k") == "timer" && r.at("ev") != "scheduled") repair.push_back(line);
    if (line.rfind("call openConnection", 0) == 0 || line.rfind("call remove", 0) == 0 ||
        line.rfind("callback", 0) == 0 || line.rfind("event", 0) == 0)
      repair.push_back(line);
  }
  const std::string dev = std::string(" dev=") + kPhone;
  // The watchdog shows both outcomes: it runs for the silent query and is dropped after the
  // repair. The first connection request returns 11 and the repeated one 0. The channel is ch=1
  // because the first attempt ended before a channel was asked for.
  EXPECT_TRUE(SameLines(repair, {
                                    "call openConnection" + dev + " ret=11",
                                    "timer run silence-watchdog",
                                    "event note",
                                    "call remove" + dev,
                                    "timer run repair-reconnect",
                                    "call openConnection" + dev + " ret=0",
                                    "callback sdpQueryComplete" + dev + " status=0",
                                    "callback rfcommChannelOpenComplete ch=1 status=0",
                                    "event connected",
                                    "timer dropped silence-watchdog why=no query outstanding",
                                    "timer dropped open-timeout why=channel opened",
                                }));
}

// The records right after the first one that `brief` begins with `first`, notes as
// "note <text>" and other records in brief.
Lines after(const TracedRig& rig, const std::string& first, std::size_t count) {
  Lines out;
  bool on = false;
  for (const auto& r : rig.records()) {
    const std::string line =
        r.at("k") == "note" ? "note " + std::string(r.at("text").as_string()) : brief(r);
    // Stands before the line that switches collecting on, so the matching record itself is left
    // out.
    if (on && out.size() < count) out.push_back(line);
    on = on || line.rfind(first, 0) == 0;
  }
  return out;
}

// The phone refuses the stored pairing, and removing it leaves it in place. After the removal the
// bridge must ask isPaired again: the answer true is what leads to the note telling the user to
// remove the phone by hand.
TEST(BridgeTrace, ARemovalThatDidNotTakeShowsInThePairingAskedAgain) {
  sim::DeviceSpec phone = robotPhone();
  phone.rejectsStoredPairing = true;
  phone.removeUnpairs = false;
  TracedRig rig(worldWith({phone}));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(11s);

  const std::string dev = std::string(" dev=") + kPhone;
  // Just the two records right after the removal are compared, so nothing may come between the
  // call, the question and the note.
  EXPECT_EQ(after(rig, "call remove", 2),
            (Lines{"call isPaired" + dev + " ret=true",
                   "note соединение: сопряжение на Маке не удалилось — удалите телефон в "
                   "настройках Bluetooth этого Мака и подключитесь снова"}));
}

// The phone is found at 1.0 s and its name follows 1.5 s later, at 2.5 s. The run stops at 3 s,
// while the scan of 8 is still going.
TEST(BridgeTrace, ANameThatArrivesLaterIsRecordedAndTheDeviceReportedAgain) {
  sim::DeviceSpec phone = robotPhone();
  phone.paired = false;
  phone.foundAfterSeconds = 1.0;
  phone.nameAfterSeconds = 1.5;
  TracedRig rig(worldWith({phone}));
  rig.bridge->scan(8);
  rig.executor.fastForwardBy(3s);

  // Kept in a local, because the iterators found below point into it.
  const auto records = rig.records();
  const auto update = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.at("k") == "callback" && r.at("op") == "deviceInquiryDeviceNameUpdated";
  });
  // The iterator is read next, so a missing update ends the test and prints the trace lines.
  ASSERT_NE(update, records.end()) << ::testing::PrintToString(rig.memory.lines);
  EXPECT_EQ(update->at("dev"), kPhone);
  EXPECT_EQ(update->at("name"), "Pixel 7");
  EXPECT_EQ(update->at("remaining"), 0);
  // 1.0 s + 1.5 s = 2500 ms.
  EXPECT_EQ(update->at("ms").to_number<double>(), 2500);
  // Searches from the update on, so that a report of the device made before its name was known
  // does not count.
  const auto reported = std::find_if(update, records.end(), [](const auto& r) {
    return r.at("k") == "event" && r.at("e").as_object().at("t") == "device";
  });
  ASSERT_NE(reported, records.end());
  EXPECT_EQ(reported->at("e").as_object().at("name"), "Pixel 7");
}

// The host disconnects at 2 s, while the query is still unanswered. The watchdog then comes due
// during the next 30 s and must find no query to give up on.
TEST(BridgeTrace, AHostDisconnectDropsTheAttemptsPendingWork) {
  TracedRig rig(worldFile("silent-phone.json"));
  rig.commands->connect(kPhone, false);
  rig.executor.fastForwardBy(2s);
  rig.commands->disconnect();
  rig.executor.fastForwardBy(30s);
  const Lines lines = outline(rig);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "timer dropped silence-watchdog why=no query outstanding"),
            lines.end())
      << ::testing::PrintToString(lines);
  // No event of any type may be sent: a disconnect the host asked for is not reported back as an
  // error or a close.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("event", 0) == 0; }),
            0);
}

}  // namespace
}  // namespace trelmo::testing
