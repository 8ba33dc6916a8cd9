// The RFCOMM channel on virtual time against the simulated stack: the whole road of a
// connection, the early retry of a paired phone, the time limits, late open-completes of
// abandoned channels, opens that wait for closing channels, and the stale-pairing
// diagnosis after a repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr bt::IOReturn kIOReturnError = -536870212;

// The notes of a host connect up to the query start: the page takes 200 ms.
Lines queryStartNotes(bool paired) {
  return {
      std::string("  0.000 note: соединение: сопряжён=") + (paired ? "true" : "false") +
          ", связь=false",
      "  0.200 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
      "  0.200 note: соединение: спрашиваю у телефона список служб",
  };
}

class ChannelLifecycle : public BridgeScenario {
 protected:
  void hostConnect(const std::string& address = kPhone) {
    bridge->connect(address, ConnectOptions::byHost());
    settle();
  }
  std::size_t opensRequested() const {
    return stack->callsStartingWith("openRFCOMMChannelAsync").size();
  }
};

TEST_F(ChannelLifecycle, ConnectRelayBothWaysThenThePhoneCloses) {
  start(worldWith({robotPhone()}));
  hostConnect();
  advance(1s);
  EXPECT_TRUE(channelFlag.isChannelOpen());

  bridge->send("aGVsbG8=");  // "hello"; the robot app echoes it
  settle();
  advance(500ms);
  stack->phoneSends(kPhone, {0x00, 0xFF, 0x10});
  settle();
  advance(500ms);
  stack->phoneClosesChannel(kPhone);
  settle();
  advance(60s);  // nothing reopens, no timer of the attempt speaks

  EXPECT_TRUE(SameLines(sink.take(), join({queryStartNotes(true),
                                           robotAnswerNotes("  0.600"),
                                           {"  0.900 connected addr=a4-c1-38-0f-22-10",
                                            "  1.220 data b64=aGVsbG8=", "  1.700 data b64=AP8Q",
                                            "  2.200 closed reason=телефон закрыл соединение"}})));
  EXPECT_FALSE(channelFlag.isChannelOpen());
  EXPECT_EQ(opensRequested(), 1u);
  EXPECT_FALSE(bridge->state().connectedAddress.has_value());
  EXPECT_FALSE(bridge->state().hasChannel);
  EXPECT_TRUE(bridge->state().channelOpened);  // a close by the phone leaves it set
}

TEST_F(ChannelLifecycle, PairedPhoneSilentOnFirstOpenIsResetAndRequeriedOnce) {
  auto phone = robotPhone();
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Silent}};
  start(worldWith({phone}));
  hostConnect();
  advance(40s);

  EXPECT_TRUE(SameLines(
      sink.take(),
      join({queryStartNotes(true),
            robotAnswerNotes("  0.600"),
            {"  6.600 note: соединение: канал 3 не открылся за 6 с — сбрасываю соединение и "
             "спрашиваю службы заново",
             // reset at 8.1, baseband closed, first down-poll at 10.6 finds it down
             " 10.600 note: соединение: сопряжён=true, связь=false",
             " 10.800 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
             " 10.800 note: соединение: спрашиваю у телефона список служб"},
            robotAnswerNotes(" 11.200"),
            // the first open's time limit at 15.6 stays silent; the renewed open has
            // no retry check of its own
            {" 26.200 error error=телефон не открыл канал за 15 с — приложение робота "
             "запущено и свободно? Если на телефоне был запрос сопряжения — подтвердите его",
             " 26.200 closed reason=канал не открылся recovered=false"}})));
  EXPECT_EQ(opensRequested(), 2u);
  EXPECT_EQ(stack->callsStartingWith("closeChannel").size(), 1u);
}

TEST_F(ChannelLifecycle, UnpairedPhoneWaitsSixtySecondsWithoutRetry) {
  auto phone = robotPhone();
  phone.paired = false;
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Silent}};
  start(worldWith({phone}));
  hostConnect();
  advance(70s);

  EXPECT_TRUE(SameLines(
      sink.take(),
      join({queryStartNotes(false),
            robotAnswerNotes("  0.600"),
            {"  0.600 note: соединение: телефон не сопряжён — ждём подтверждения сопряжения "
             "до 60 с",
             " 60.600 error error=телефон не открыл канал за 60 с — приложение робота "
             "запущено и свободно? Если на телефоне был запрос сопряжения — подтвердите его",
             " 60.600 closed reason=канал не открылся recovered=false"}})));
  EXPECT_EQ(opensRequested(), 1u);
  EXPECT_TRUE(stack->callsStartingWith("closeChannel").empty());
}

// An unpaired phone answers the open a second after the time limit gave it up.
TEST_F(ChannelLifecycle, LateOpenCompleteOfAnAbandonedChannel) {
  const struct {
    const char* name;
    sim::OpenSpec::Kind kind;
    std::string lateNote;
    std::size_t closesRequested;
  } rows[] = {
      {"success", sim::OpenSpec::Kind::Open,
       " 61.600 note: соединение: канал открылся после отмены — закрываю", 1},
      {"failure", sim::OpenSpec::Kind::Fail,
       " 61.600 note: соединение: отказ открытия отменённой попытки — игнорирую", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto phone = robotPhone();
    phone.paired = false;
    phone.opens = {sim::OpenSpec{row.kind, 61.0, kIOReturnError}};
    restart(worldWith({phone}));
    hostConnect();
    advance(59s);
    sink.take();
    advance(10s);
    EXPECT_TRUE(SameLines(
        sink.take(),
        {" 60.600 error error=телефон не открыл канал за 60 с — приложение робота запущено и "
         "свободно? Если на телефоне был запрос сопряжения — подтвердите его",
         " 60.600 closed reason=канал не открылся recovered=false", row.lateNote}));
    EXPECT_EQ(stack->callsStartingWith("closeChannel").size(), row.closesRequested);
    EXPECT_FALSE(channelFlag.isChannelOpen());
    EXPECT_FALSE(bridge->state().hasChannel);
  }
}

// A refused open request is reported at once and leaves nothing behind: no channel, no
// timer of it that could speak later, the flag down. (A second connect to a phone whose
// channel is open drops that channel first; see the connect tests.)
TEST_F(ChannelLifecycle, RefusedOpenRequestIsReportedAtOnceAndSchedulesNothing) {
  auto phone = robotPhone();
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Refuse, 0, kIOReturnError}};
  start(worldWith({phone}));
  hostConnect();
  advance(400ms);
  EXPECT_TRUE(
      SameLines(sink.take(), join({queryStartNotes(true),
                                   robotAnswerNotes("  0.600"),
                                   {"  0.600 error error=не удалось открыть канал (код -536870212)",
                                    "  0.600 closed reason=канал не открылся recovered=false"}})));
  EXPECT_EQ(opensRequested(), 1u);
  EXPECT_FALSE(bridge->state().hasChannel);
  EXPECT_FALSE(bridge->state().channelAddress.has_value());

  advance(70s);
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(executor.pendingCount(), 0u);
  EXPECT_FALSE(channelFlag.isChannelOpen());
  EXPECT_EQ(opensRequested(), 1u);
}

// Without a repair in this attempt the forget-the-pairing diagnosis never applies, even
// on a phone this computer holds no pairing with.
TEST_F(ChannelLifecycle, UnpairedPhoneRefusingTheOpenWithoutARepairGetsTheOrdinaryText) {
  auto phone = robotPhone();
  phone.paired = false;
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Fail, 0.3, kIOReturnError}};
  start(worldWith({phone}));
  hostConnect();
  advance(70s);
  EXPECT_TRUE(SameLines(
      sink.take(),
      join({queryStartNotes(false),
            robotAnswerNotes("  0.600"),
            {"  0.600 note: соединение: телефон не сопряжён — ждём подтверждения сопряжения до "
             "60 с",
             "  0.900 error error=канал не открылся (код -536870212)",
             "  0.900 closed reason=канал не открылся recovered=false"}})));
  EXPECT_FALSE(bridge->state().repairDone);
  EXPECT_FALSE(bridge->state().hasChannel);
  EXPECT_FALSE(stack->isPaired(kPhone));
}

// Connected at 0.9 s; after a disconnect at 1.2 s the channel is closing, and a new host
// connect at 1.2 s gets its answer (the baseband is still up) and requests the open at 1.6 s.
class OpenWhileClosing : public ChannelLifecycle {
 protected:
  void reconnectWhileClosing(std::optional<double> closeConfirmedAfterSeconds) {
    auto phone = robotPhone();
    phone.closeConfirmedAfterSeconds = closeConfirmedAfterSeconds;
    start(worldWith({phone}));
    hostConnect();
    advance(1s);
    ASSERT_TRUE(channelFlag.isChannelOpen());
    sink.take();
    bridge->disconnect();
    hostConnect();
  }
  static Lines reconnectNotes() {
    return join({{"  1.200 note: соединение: сопряжён=true, связь=true",
                  "  1.200 note: соединение: спрашиваю у телефона список служб"},
                 robotAnswerNotes("  1.600"),
                 {"  1.600 note: соединение: жду, пока закроется прежний канал"}});
  }
};

TEST_F(OpenWhileClosing, OpensOneAndAHalfSecondsAfterTheCloseIsConfirmed) {
  reconnectWhileClosing(1.4);  // confirmed at 2.6 s, a second after the request
  advance(10s);
  EXPECT_TRUE(
      SameLines(sink.take(),
                join({reconnectNotes(),
                      {"  2.600 note: соединение: прежний канал закрыт, открываю новый через 1,5 с",
                       // opened 2.5 s after the request; the close-wait check at 4.6 s is silent
                       "  4.400 connected addr=a4-c1-38-0f-22-10"}})));
  EXPECT_EQ(opensRequested(), 2u);
}

TEST_F(OpenWhileClosing, OpensAfterThreeSecondsWhenTheCloseIsNeverConfirmed) {
  reconnectWhileClosing(std::nullopt);
  advance(10s);
  EXPECT_TRUE(SameLines(
      sink.take(), join({reconnectNotes(),
                         {"  4.600 note: соединение: прежний канал не подтвердил закрытие за 3 с — "
                          "открываю новый",
                          "  4.900 connected addr=a4-c1-38-0f-22-10"}})));
  EXPECT_EQ(opensRequested(), 2u);
  EXPECT_EQ(bridge->state().closingChannels, 0u);
}

TEST_F(OpenWhileClosing, TwoRequestsWhileWaitingOpenOnlyTheLaterOnce) {
  reconnectWhileClosing(std::nullopt);
  advance(1s);
  hostConnect();  // at 2.2 s: the first request's blocks belong to an old attempt now
  advance(10s);
  EXPECT_TRUE(SameLines(
      sink.take(), join({reconnectNotes(),
                         {"  2.200 note: соединение: сопряжён=true, связь=true",
                          "  2.200 note: соединение: спрашиваю у телефона список служб"},
                         robotAnswerNotes("  2.600"),
                         {"  2.600 note: соединение: жду, пока закроется прежний канал",
                          "  5.600 note: соединение: прежний канал не подтвердил закрытие за 3 с — "
                          "открываю новый",
                          "  5.900 connected addr=a4-c1-38-0f-22-10"}})));
  EXPECT_EQ(opensRequested(), 2u);
}

// Within one attempt (the bridge's own re-connect keeps the epoch) the phone's second
// answer names another channel: the first request's close-wait check runs the replacing
// open, so only channel 5 is opened, once, 3.0 s after the first request.
TEST_F(OpenWhileClosing, TwoRequestsOfOneAttemptOpenOnlyTheLaterChannel) {
  sim::QuerySpec onFive;
  onFive.records = {sim::RecordSpec{std::string("VELTORA"), 5, true}};
  auto phone = robotPhone();
  phone.queries.push_back(phone.queries.front());
  phone.queries.push_back(onFive);
  phone.closeConfirmedAfterSeconds = std::nullopt;
  start(worldWith({phone}));
  hostConnect();
  advance(1s);
  ASSERT_TRUE(channelFlag.isChannelOpen());
  sink.take();
  bridge->disconnect();
  hostConnect();
  advance(1s);
  const std::int64_t epoch = bridge->state().attemptEpoch;
  bridge->connect(kPhone, {});
  settle();
  ASSERT_EQ(bridge->state().attemptEpoch, epoch);
  advance(10s);
  EXPECT_TRUE(SameLines(sink.take(),
                        join({reconnectNotes(),
                              {"  2.200 note: соединение: сопряжён=true, связь=true",
                               "  2.200 note: соединение: спрашиваю у телефона список служб",
                               "  2.600 note: соединение: служб у телефона 1",
                               "  2.600 note: соединение: служба «VELTORA» на канале 5, класс SPP "
                               "0x1101: true",
                               "  2.600 note: соединение: канал SPP 5 получен опросом",
                               "  2.600 note: соединение: жду, пока закроется прежний канал",
                               "  4.600 note: соединение: прежний канал не подтвердил закрытие "
                               "за 3 с — открываю новый",
                               "  4.900 connected addr=a4-c1-38-0f-22-10"}})));
  EXPECT_EQ(stack->callsStartingWith("openRFCOMMChannelAsync"),
            (Lines{"openRFCOMMChannelAsync a4-c1-38-0f-22-10 3",
                   "openRFCOMMChannelAsync a4-c1-38-0f-22-10 5"}));
  EXPECT_FALSE(bridge->state().hasOpenAfterClose);
}

// A host connect to the same phone while an open waits for the closing channel drops that
// pending open, as a disconnect would: when the close is confirmed during the new query
// nothing of the old attempt runs, and the new attempt opens its one channel.
TEST_F(OpenWhileClosing, SameAddressConnectDropsTheWaitingOpen) {
  reconnectWhileClosing(1.4);  // confirmed at 2.6 s, together with the new answer
  advance(1s);
  hostConnect();  // at 2.2 s
  EXPECT_FALSE(bridge->state().hasOpenAfterClose);
  advance(10s);
  EXPECT_TRUE(
      SameLines(sink.take(), join({reconnectNotes(),
                                   {"  2.200 note: соединение: сопряжён=true, связь=true",
                                    "  2.200 note: соединение: спрашиваю у телефона список служб"},
                                   robotAnswerNotes("  2.600"),
                                   {"  2.900 connected addr=a4-c1-38-0f-22-10"}})));
  EXPECT_EQ(opensRequested(), 2u);
  EXPECT_TRUE(channelFlag.isChannelOpen());
}

TEST_F(OpenWhileClosing, DisconnectWhileWaitingOpensNothing) {
  reconnectWhileClosing(0.5);  // confirmed at 1.7 s, after the disconnect below
  advance(450ms);
  bridge->disconnect();
  advance(10s);
  EXPECT_TRUE(SameLines(sink.take(), reconnectNotes()));
  EXPECT_EQ(opensRequested(), 1u);
  EXPECT_EQ(bridge->state().closingChannels, 0u);
  EXPECT_FALSE(bridge->state().hasOpenAfterClose);
}

// A phone that forgot the pairing: the page is refused, the query stays silent, and at
// 10.2 s the watchdog removes the pairing; the re-connect follows 1.5 s later and now the
// phone answers, but refuses the channel while unpaired.
TEST_F(ChannelLifecycle, AfterRepairAnUnpairedPhoneRefusingTheOpenMustForgetThePairing) {
  const struct {
    const char* name;
    std::optional<std::string> computerName;
    std::string shownName;
  } rows[] = {
      {"named", std::string("MacBook Air"), "MacBook Air"},
      {"unnamed", std::nullopt, "этот Мак"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto phone = robotPhone();
    phone.rejectsStoredPairing = true;
    phone.pairsAgainAfterRemove = false;
    auto world = worldWith({phone});
    world.adapter.computerName = row.computerName;
    restart(world);
    hostConnect();
    advance(30s);
    EXPECT_TRUE(SameLines(
        sink.take(),
        join({{"  0.000 note: соединение: сопряжён=true, связь=false",
               "  0.200 note: соединение: базовое соединение до опроса служб — код 11 за 200 мс",
               "  0.200 note: соединение: спрашиваю у телефона список служб",
               " 10.200 note: соединение: телефон в зоне, но не принимает старое сопряжение — "
               "удаляю его на Маке и сопрягаюсь заново",
               " 10.200 note text=сопряжение устарело — подтвердите новое сопряжение на телефоне",
               " 11.700 note: соединение: сопряжён=false, связь=false",
               " 11.900 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
               " 11.900 note: соединение: спрашиваю у телефона список служб"},
              robotAnswerNotes(" 12.300"),
              {" 12.300 note: соединение: телефон не сопряжён — ждём подтверждения сопряжения до "
               "60 с",
               " 12.600 error error=Телефон помнит этот ноутбук по старому сопряжению. На "
               "телефоне: Настройки → Bluetooth → «" +
                   row.shownName + "» → Забыть (Удалить), затем подключитесь снова",
               " 12.600 closed reason=телефон помнит старое сопряжение recovered=true"}})));
    EXPECT_FALSE(bridge->state().hasChannel);
  }
}

// A phone whose query fails after a page with status 11: the pairing is "removed", but the
// computer still holds it, so the refusal of the open after the repair is an ordinary one.
TEST_F(ChannelLifecycle, AfterRepairAPairedPhoneRefusingTheOpenGetsTheOrdinaryText) {
  auto phone = robotPhone();
  phone.openConnectionStatus = 11;
  phone.removeUnpairs = false;
  sim::QuerySpec failed;
  failed.kind = sim::QuerySpec::Kind::Fail;
  failed.status = kIOReturnError;
  phone.queries.insert(phone.queries.begin(), failed);
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Fail, 0.3, kIOReturnError}};
  start(worldWith({phone}));
  hostConnect();
  advance(30s);
  EXPECT_TRUE(SameLines(
      sink.take(),
      join({{"  0.000 note: соединение: сопряжён=true, связь=false",
             "  0.200 note: соединение: базовое соединение до опроса служб — код 11 за 200 мс",
             "  0.200 note: соединение: спрашиваю у телефона список служб",
             "  0.600 note: соединение: телефон в зоне, но не принимает старое сопряжение — "
             "удаляю его на Маке и сопрягаюсь заново",
             "  0.600 note text=сопряжение устарело — подтвердите новое сопряжение на телефоне",
             "  0.600 note: соединение: сопряжение на Маке не удалилось — удалите телефон в "
             "настройках Bluetooth этого Мака и подключитесь снова",
             "  2.100 note: соединение: сопряжён=true, связь=false",
             "  2.300 note: соединение: базовое соединение до опроса служб — код 11 за 200 мс",
             "  2.300 note: соединение: спрашиваю у телефона список служб"},
            robotAnswerNotes("  2.700"),
            // the page failed, so the channel side pages once more before its request
            {"  2.900 note: соединение: базовое соединение, код 11",
             "  3.200 error error=канал не открылся (код -536870212)",
             "  3.200 closed reason=канал не открылся recovered=true"}})));
  EXPECT_TRUE(stack->isPaired(kPhone));
}

}  // namespace
}  // namespace trelmo::testing

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// Each event as "type code id", notes left out: what a host branches on.
Lines answersOf(const std::vector<Event>& events) {
  Lines out;
  for (const Event& e : events) {
    std::string line = e.type;
    for (const char* key : {"code", "id"}) {
      if (const EventValue* v = e.find(key)) {
        line += " ";
        line += std::holds_alternative<std::string>(*v)
                    ? std::get<std::string>(*v)
                    : std::to_string(std::get<std::int64_t>(*v));
      }
    }
    out.push_back(line);
  }
  return out;
}

// The adapter switched off under an attempt that passed its gates fails the attempt with
// `error` then `closed`, code adapter-lost (the gate's own refusal is adapter-off): while
// the query runs and while the channel is still opening. Under an open channel the
// channel simply ends, as when the phone closes it.
TEST(AdapterLost, AnAttemptPastItsGatesFailsWithErrorThenClosed) {
  struct Row {
    const char* name;
    bool queryAnswers;  // else the query stays silent
    Duration offAt;
    Lines answers;
  };
  const std::vector<Row> rows = {
      {"querying", false, 1s, {"error adapter-lost 1", "closed adapter-lost 1"}},
      {"opening", true, 1200ms, {"error adapter-lost 1", "closed adapter-lost 1"}},
      {"open", true, 2s, {"connected 1", "closed phone-closed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceSpec phone = robotPhone();
    phone.paired = false;  // no pairing repair in the way
    if (!row.queryAnswers) phone.queries.clear();
    if (row.offAt < 2s) phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Silent}};
    Rig rig(worldWith({phone}));
    rig.bridge->connect(kPhone, ConnectOptions::byHost(), RequestId::ofInteger(1));
    rig.executor.fastForwardBy(row.offAt);
    rig.stack->setPoweredOn(false);
    rig.executor.fastForwardBy(30s);
    EXPECT_TRUE(SameLines(answersOf(rig.sink.events()), row.answers));
    const std::vector<std::string> lines = rig.sink.takeUntimed();
    if (row.answers.front().starts_with("error")) {
      // The texts are those of the adapter being off.
      EXPECT_EQ(
          std::count(lines.begin(), lines.end(), "closed reason=Bluetooth на Маке выключен id=1"),
          1);
    }
    EXPECT_FALSE(rig.channelFlag.isChannelOpen());
  }
}

// An open channel that a connect refused at its gate left open is still open: when the phone
// closes it, that is a phone close, not an attempt that failed before its channel opened.
TEST(AdapterLost, AnOpenChannelLeftByARefusedConnectEndsAsAPhoneClose) {
  Rig rig(worldWith({robotPhone()}));
  rig.bridge->connect(kPhone, ConnectOptions::byHost(), RequestId::ofInteger(1));
  rig.executor.fastForwardBy(2s);
  rig.bridge->connect("not-an-address", ConnectOptions::byHost(), RequestId::ofInteger(2));
  ASSERT_TRUE(rig.channelFlag.isChannelOpen());
  rig.stack->phoneClosesChannel(kPhone);
  rig.executor.fastForwardBy(1s);
  EXPECT_TRUE(SameLines(answersOf(rig.sink.events()),
                        {"connected 1", "error unknown-address 2", "closed unknown-address 2",
                         "closed phone-closed"}));
  EXPECT_FALSE(rig.channelFlag.isChannelOpen());
}

}  // namespace
}  // namespace trelmo::testing
