// The answer to the service query on virtual time against the simulated stack: which
// records become candidates, which channel wins, the single fresh re-query for a missing
// service, the failure path, and answers that no longer count.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// The value is written in decimal because the failure text prints the status that way:
// FailedAnswerIsReportedAfterTheRepairDeclines expects "код -536870212". Change it here and that
// expected line must change with it.
constexpr bt::IOReturn kIOReturnError = -536870212;
// Kept without a time because the two tests that expect it see it at different moments, 3.500 and
// 12.300, and each puts its own time in front.
constexpr const char* kNoRobotError =
    "error error=Телефон не показал службу робота — перезапустите приложение робота на "
    "телефоне и попробуйте снова";

// Sets only the records, so the other fields keep their defaults. A test that needs something else
// changes the returned spec, as the watchdog test does with afterSeconds, or builds a failing spec
// by hand.
sim::QuerySpec answer(std::vector<sim::RecordSpec> records) {
  sim::QuerySpec q;
  q.records = std::move(records);
  return q;
}

// A paired phone whose baseband link is already up: the query starts at once and its
// answer arrives at 0.4 s.
sim::DeviceSpec linkedPhone(std::vector<sim::QuerySpec> queries) {
  // With the link already up, the attempt skips the baseband step, and the repair refuses to touch
  // the pairing. The failure tests rely on that refusal. One entry in queries is enough for two
  // queries: the re-query test gives a single spec and expects the same answer both times.
  auto phone = robotPhone();
  phone.connected = true;
  phone.queries = std::move(queries);
  return phone;
}

// Holds only for a phone made by linkedPhone. With the link down the first note says связь=false
// and a baseband step comes before the query, so the repair test spells out its own lines.
const Lines kQueryStart = {"  0.000 note: соединение: сопряжён=true, связь=true",
                           "  0.000 note: соединение: спрашиваю у телефона список служб"};

class ServiceSelection : public BridgeScenario {
 protected:
  // Connects the way the host does and lets the bridge settle before the test goes on, so a test
  // can act while the query is still outstanding. Tests that need the answer must advance the
  // clock themselves.
  void hostConnect() {
    bridge->connect(kPhone, ConnectOptions::byHost());
    settle();
  }
};

// A record is three things: a name, a channel and whether it has the serial-port class. The count
// note includes records without a channel, so the first row says 2 but lists one service. The name
// decides first, in any letter case: "my Veltora robot" on channel 6 wins over the serial-port
// record on channel 4. With no such name the class decides, which is how the nameless record on
// channel 5 is chosen.
TEST_F(ServiceSelection, RecordsBecomeCandidatesAndTheRobotsChannelIsOpened) {
  const struct {
    const char* name;
    std::vector<sim::RecordSpec> records;
    Lines notes;  // at 0.4 s, after the count
  } rows[] = {
      {"a record without a channel is skipped silently",
       {{std::string("OBEX Object Push"), std::nullopt, false}, {std::string("VELTORA"), 3, true}},
       {"  0.400 note: соединение: служб у телефона 2",
        "  0.400 note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
        "  0.400 note: соединение: канал SPP 3 получен опросом"}},
      {"a record without a name enters with an empty name",
       {{std::nullopt, 5, true}},
       {"  0.400 note: соединение: служб у телефона 1",
        "  0.400 note: соединение: служба «» на канале 5, класс SPP 0x1101: true",
        "  0.400 note: соединение: канал SPP 5 получен опросом"}},
      {"a name containing the word beats an earlier serial-port class",
       {{std::string("Serial Port"), 4, true}, {std::string("my Veltora robot"), 6, false}},
       {"  0.400 note: соединение: служб у телефона 2",
        "  0.400 note: соединение: служба «Serial Port» на канале 4, класс SPP 0x1101: true",
        "  0.400 note: соединение: служба «my Veltora robot» на канале 6, класс SPP 0x1101: "
        "false",
        "  0.400 note: соединение: канал SPP 6 получен опросом"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new world for each row puts the clock back to 0.000 and drops the previous connection, so
    // the same times hold in each row.
    restart(worldWith({linkedPhone({answer(row.records)})}));
    hostConnect();
    advance(30s);
    // The whole output is compared, so an extra note or a second attempt within the 30 seconds
    // fails the row. The channel opens 0.3 s after the answer, at 0.700.
    EXPECT_TRUE(SameLines(
        sink.take(), join({kQueryStart, row.notes, {"  0.700 connected addr=a4-c1-38-0f-22-10"}})));
  }
}

// An answer that arrives but lacks the robot's service drops the link and asks again, once. The
// second miss is final and is reported with recovered=true, since a recovery step did run.
// Failures reported without such a step carry recovered=false.
TEST_F(ServiceSelection, MissingServiceIsAskedForExactlyOnceMore) {
  const struct {
    const char* name;
    sim::QuerySpec query;
    Lines answerNotes;  // without the time
  } rows[] = {
      {"no services list at all",
       [] {
         // A phone that gives no list is counted as having 0 services and takes the same path as
         // one whose list lacks the robot. It is not treated as a failed query.
         sim::QuerySpec q;
         q.noServicesList = true;
         return q;
       }(),
       {"note: соединение: служб у телефона 0"}},
      {"services without the robot's",
       answer({{std::string("OBEX Object Push"), 12, false}}),
       {"note: соединение: служб у телефона 1",
        "note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: false"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart(worldWith({linkedPhone({row.query})}));
    hostConnect();
    advance(60s);
    Lines expected = kQueryStart;
    // The two answers give the same notes, so each row stores them without a time and they are
    // stamped twice: 0.400 for the first answer, 3.500 for the second.
    for (const auto& n : row.answerNotes) expected.push_back("  0.400 " + n);
    expected.push_back(
        "  0.400 note: соединение: в ответе нет службы робота — сбрасываю соединение и "
        "спрашиваю заново");
    // Baseband closed at 0.4 s; the first down-poll at 2.9 s finds it down.
    expected.push_back("  2.900 note: соединение: сопряжён=true, связь=false");
    // The link is now down, so the second round needs the baseband step that the first one
    // skipped. It takes 200 ms from 2.900, the query starts at 3.100 and its answer comes 0.4 s
    // later, at 3.500.
    expected.push_back(
        "  3.100 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс");
    expected.push_back("  3.100 note: соединение: спрашиваю у телефона список служб");
    for (const auto& n : row.answerNotes) expected.push_back("  3.500 " + n);
    expected.push_back(std::string("  3.500 ") + kNoRobotError);
    expected.push_back("  3.500 closed reason=нет службы робота recovered=true");
    EXPECT_TRUE(SameLines(sink.take(), expected));
    // Counted at the stack as well as in the notes, so a third query fails the test even if the
    // bridge says nothing about it.
    EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 2u);
  }
}

// The repair uses up the attempt's one recovery. A missing service after it is therefore reported
// straight away, without the reset and re-query of the previous test.
TEST_F(ServiceSelection, AfterARepairAMissingServiceIsReportedAtOnce) {
  auto phone = robotPhone();
  // Makes the first round fail: the baseband step returns code 11 and the query started at 0.200
  // gets no answer, so 10 s later, at 10.200, the bridge drops the old pairing. The records set
  // below are seen only after the new pairing, at 12.300.
  phone.rejectsStoredPairing = true;
  phone.queries = {answer({{std::string("OBEX Object Push"), 12, false}})};
  start(worldWith({phone}));
  hostConnect();
  advance(60s);
  EXPECT_TRUE(SameLines(
      sink.take(),
      {"  0.000 note: соединение: сопряжён=true, связь=false",
       "  0.200 note: соединение: базовое соединение до опроса служб — код 11 за 200 мс",
       "  0.200 note: соединение: спрашиваю у телефона список служб",
       " 10.200 note: соединение: телефон в зоне, но не принимает старое сопряжение — удаляю "
       "его на Маке и сопрягаюсь заново",
       " 10.200 note text=сопряжение устарело — подтвердите новое сопряжение на телефоне",
       " 11.700 note: соединение: сопряжён=false, связь=false",
       " 11.900 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
       " 11.900 note: соединение: спрашиваю у телефона список служб",
       " 12.300 note: соединение: служб у телефона 1",
       " 12.300 note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: false",
       std::string(" 12.300 ") + kNoRobotError,
       " 12.300 closed reason=нет службы робота recovered=true"}));
  // One query before the repair and one after it. A third would mean that the missing service had
  // been asked for again.
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 2u);
}

// A failed answer goes to the repair first (declined here: the link was already up) and
// to the adapter check before it is reported.
TEST_F(ServiceSelection, FailedAnswerIsReportedAfterTheRepairDeclines) {
  // A failure differs from an answer without the robot: here the query itself reports an error
  // status, so there is no list to search and no fresh re-query follows.
  sim::QuerySpec failed;
  failed.kind = sim::QuerySpec::Kind::Fail;
  failed.status = kIOReturnError;
  start(worldWith({linkedPhone({failed})}));
  hostConnect();
  advance(30s);
  EXPECT_TRUE(SameLines(
      sink.take(),
      join({kQueryStart,
            {"  0.400 note: соединение: сопряжение не трогаю — базовое соединение уже было, "
             "ключи в порядке или телефон вне зоны",
             "  0.400 error error=опрос служб не удался (код -536870212)",
             "  0.400 closed reason=опрос служб не удался recovered=false"}})));
}

// Completions that are not the outstanding query's, arriving while it runs: none of them is
// taken or noted, and the real answer is still taken when it comes.
TEST_F(ServiceSelection, CompletionForAnotherDeviceIsIgnored) {
  start(worldWith(
      {linkedPhone({answer({{std::string("VELTORA"), 3, true}})}), robotPhone(kOtherPhone)}));
  hostConnect();
  const auto other = stack->deviceWithAddressString(kOtherPhone);
  // Without a real second device the first two rows would pass a null pointer and repeat the "no
  // device" case.
  ASSERT_TRUE(other);
  const struct {
    const char* name;
    std::shared_ptr<bt::Device> device;
    bt::IOReturn status;
  } rows[] = {
      {"another phone, answered", other, bt::kSuccess},
      {"another phone, failed", other, kIOReturnError},
      {"no device", nullptr, bt::kSuccess},
  };
  // Empties the sink, so each row below can demand that its completion adds no line. The lines
  // taken here are joined back in for the final comparison.
  const Lines started = sink.take();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Calls the completion directly, as the stack would, while the real query is still running.
    // The clock is not advanced between rows, so the real answer at 0.4 s cannot mix with these.
    bridge->sdpQueryComplete(row.device, row.status);
    settle();
    EXPECT_TRUE(SameLines(sink.take(), {}));
    // Silence alone would not show that the attempt survived. A completion wrongly taken as a
    // failure or an answer must not end the pending connect either.
    EXPECT_TRUE(bridge->state().hasPendingConnect);
  }
  advance(30s);
  EXPECT_TRUE(SameLines(join({started, sink.take()}),
                        join({kQueryStart,
                              {"  0.400 note: соединение: служб у телефона 1",
                               "  0.400 note: соединение: служба «VELTORA» на канале 3, класс SPP "
                               "0x1101: true",
                               "  0.400 note: соединение: канал SPP 3 получен опросом",
                               "  0.700 connected addr=a4-c1-38-0f-22-10"}})));
  // Compares the full list of calls, so it proves both that channel 3 was opened and that nothing
  // else was.
  EXPECT_EQ(stack->callsStartingWith("openRFCOMMChannelAsync"),
            (Lines{"openRFCOMMChannelAsync a4-c1-38-0f-22-10 3"}));
}

// The phone answers a second after the silence watchdog reported the query: the answer
// belongs to a query given up and opens nothing.
TEST_F(ServiceSelection, AnswerAfterTheWatchdogFiredIsIgnored) {
  auto late = answer({{std::string("VELTORA"), 3, true}});
  // The watchdog gives up 10 s after the query starts, so an answer at 11 s is late by one. Bring
  // this below 10 and the test would follow the ordinary success path instead.
  late.afterSeconds = 11.0;
  start(worldWith({linkedPhone({late})}));
  hostConnect();
  advance(30s);
  // The clock runs to 30 s, well past the answer at 11 s, yet the last line is at 10.000. The late
  // answer leaves no note, not even the count of services.
  EXPECT_TRUE(SameLines(
      sink.take(),
      join({kQueryStart,
            {" 10.000 note: соединение: сопряжение не трогаю — базовое соединение уже было, "
             "ключи в порядке или телефон вне зоны",
             " 10.000 error error=телефон не ответил, какие службы он предлагает — запущено ли на "
             "нём приложение робота?",
             " 10.000 closed reason=опрос служб не ответил recovered=false"}})));
  EXPECT_TRUE(stack->callsStartingWith("openRFCOMMChannelAsync").empty());
  EXPECT_FALSE(bridge->state().hasPendingConnect);
}

// The adapter goes off while the query runs and the query fails: the repair's probe sees it
// off and declines, and the adapter check reports the adapter rather than the query.
TEST_F(ServiceSelection, FailedAnswerWithTheAdapterSeenOffReportsTheAdapter) {
  sim::QuerySpec failed;
  failed.kind = sim::QuerySpec::Kind::Fail;
  failed.status = kIOReturnError;
  auto world = worldWith({linkedPhone({failed})});
  // The power must go before the answer at 0.4 s, so that the adapter is already off when the
  // failure is handled. The expected closed line also differs from the other failures: it has no
  // recovered field.
  world.adapter.powerChanges = {sim::PowerChange{0.3, false}};
  start(world);
  hostConnect();
  advance(30s);
  EXPECT_TRUE(SameLines(
      sink.take(),
      join({kQueryStart,
            {"  0.400 note: соединение: сопряжение не трогаю — адаптер Bluetooth был выключен или "
             "питание неизвестно",
             "  0.400 error error=Bluetooth на этом компьютере выключен — включи его и нажми "
             "«Подключить» ещё раз",
             "  0.400 closed reason=Bluetooth на Маке выключен"}})));
  // The state keeps the fact that the adapter was seen off during this attempt, even after the
  // attempt has been closed.
  EXPECT_TRUE(bridge->state().adapterWasOffDuringAttempt);
}

// The disconnect comes while the query is outstanding, before its answer at 0.4 s. After it
// nothing more is written: neither a closed line for the disconnect itself nor a note about the
// answer.
TEST_F(ServiceSelection, AnswerAfterDisconnectIsIgnored) {
  start(worldWith({linkedPhone({answer({{std::string("VELTORA"), 3, true}})})}));
  hostConnect();
  bridge->disconnect();
  advance(30s);
  EXPECT_TRUE(SameLines(sink.take(), kQueryStart));
  EXPECT_TRUE(stack->callsStartingWith("openRFCOMMChannelAsync").empty());
}

}  // namespace
}  // namespace trelmo::testing
