// Connect: its gates in order, the baseband page, the service query with its early
// re-query and silence watchdog, the fresh re-query with its down-polls, and disconnect.
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// A phone that never answers a service query. Unpaired, so a silent query is not taken
// for a stale pairing.
sim::DeviceSpec silentPhone(std::string address = kPhone) {
  sim::DeviceSpec d = robotPhone(std::move(address));
  d.paired = false;
  d.queries.clear();
  return d;
}

sim::QuerySpec answerWithoutRobot() {
  sim::QuerySpec q;
  q.records = {sim::RecordSpec{std::string("OBEX Object Push"), 12, false}};
  return q;
}

sim::QuerySpec silentQuery() {
  sim::QuerySpec q;
  q.kind = sim::QuerySpec::Kind::Silent;
  return q;
}

// The robot's answer, `afterSeconds` after the query starts.
sim::QuerySpec robotAnswer(double afterSeconds) {
  sim::QuerySpec q = robotPhone().queries.front();
  q.afterSeconds = afterSeconds;
  return q;
}

const std::string kSilentError =
    "error error=телефон не ответил, какие службы он предлагает — запущено ли на нём приложение "
    "робота?";
const std::string kSilentClosed = "closed reason=опрос служб не ответил recovered=false";

// The lines of a paired robot phone's first query, up to the chosen channel: the connect
// at `at0`, the page 0.2 s later, the answer 0.4 s after that.
Lines robotQueryLines(const std::string& at0, const std::string& at02, const std::string& at06) {
  return {
      at0 + " note: соединение: сопряжён=true, связь=false",
      at02 + " note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
      at02 + " note: соединение: спрашиваю у телефона список служб",
      at06 + " note: соединение: служб у телефона 2",
      at06 + " note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: false",
      at06 + " note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
      at06 + " note: соединение: канал SPP 3 получен опросом",
  };
}

// The lines of a connect at `at` to the robot phone whose link is already up, up to the
// chosen channel, answered at `answerAt`.
Lines linkUpQueryLines(const std::string& at, const std::string& answerAt) {
  return join({{at + " note: соединение: сопряжён=true, связь=true",
                at + " note: соединение: спрашиваю у телефона список служб"},
               robotAnswerNotes(answerAt)});
}

constexpr bt::IOReturn kIOReturnError = -536870212;

class Connect : public BridgeScenario {};

// Permission, then adapter, then device: the first gate that fails reports, and nothing
// of the later ones runs. A stop in a gate has advanced the epoch all the same.
TEST_F(Connect, GatesStopInOrder) {
  const std::string undetermined =
      "  0.000 error error=macOS спрашивает разрешение на Bluetooth — нажмите «Разрешить» в "
      "появившемся окне и подключитесь снова";
  const std::string denied =
      "  0.000 error error=системе запрещён доступ к Bluetooth: Системные настройки → "
      "Конфиденциальность → Bluetooth → Veltora Bluetooth";
  const std::string noPermission = "  0.000 closed reason=нет разрешения";
  const std::string adapterNote =
      "  0.000 note: соединение: адаптер Bluetooth на Маке выключен — не пытаюсь";
  const std::string adapterClosed = "  0.000 closed reason=Bluetooth на Маке выключен";
  struct Row {
    const char* name;
    int authorization;
    bool poweredOn;
    const char* address;
    bool autoReconnect;
    Lines expected;
  };
  const std::vector<Row> rows = {
      {"not determined",
       bt::kAuthorizationNotDetermined,
       true,
       kPhone,
       false,
       {undetermined, noPermission}},
      {"denied before adapter and address",
       bt::kAuthorizationDenied,
       false,
       "garbage",
       false,
       {denied, noPermission}},
      {"restricted", bt::kAuthorizationRestricted, true, kPhone, true, {denied, noPermission}},
      {"adapter off before address, by hand",
       bt::kAuthorizationAllowed,
       false,
       "garbage",
       false,
       {adapterNote,
        "  0.000 error error=Bluetooth на этом компьютере выключен — включи его и нажми "
        "«Подключить» ещё раз",
        adapterClosed}},
      {"adapter off, auto",
       bt::kAuthorizationAllowed,
       false,
       kPhone,
       true,
       {adapterNote,
        "  0.000 error error=Bluetooth на этом компьютере выключен — включи его, и я подключусь "
        "сам",
        adapterClosed}},
      {"malformed address",
       bt::kAuthorizationAllowed,
       true,
       "garbage",
       false,
       {"  0.000 error error=неизвестный адрес", "  0.000 closed reason=неизвестный адрес"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::World world = worldWith({silentPhone()});
    world.adapter.authorization = row.authorization;
    world.adapter.poweredOn = row.poweredOn;
    Rig rig(world);

    rig.bridge->connect(row.address, ConnectOptions::byHost(row.autoReconnect));
    rig.executor.fastForwardBy(30s);

    EXPECT_EQ(rig.sink.take(), row.expected);
    const trelmo::BridgeState s = rig.bridge->state();
    EXPECT_EQ(s.attemptEpoch, 1);
    EXPECT_EQ(s.attemptAuto, row.autoReconnect);
    EXPECT_EQ(s.adapterWasOffDuringAttempt,
              !row.poweredOn && row.authorization == bt::kAuthorizationAllowed);
    EXPECT_FALSE(s.connectedAddress.has_value());
    EXPECT_EQ(s.sdpAttempt, 0);
    EXPECT_TRUE(rig.stack->callsStartingWith("openConnection").empty());
    EXPECT_TRUE(rig.stack->callsStartingWith("performSDPQuery").empty());
  }
}

// Without a controller object the adapter gate passes and the attempt goes on; the page
// then fails at once (no adapter to page with), which is recorded, not judged.
TEST_F(Connect, NoControllerPassesTheAdapterGate) {
  sim::World world = worldWith({silentPhone()});
  world.adapter.controllerPresent = false;
  start(world);

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(1s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=false, связь=false",
                "  0.000 note: соединение: базовое соединение до опроса служб — код -536870184 за "
                "0 мс",
                "  0.000 note: соединение: спрашиваю у телефона список служб",
            }));
  EXPECT_FALSE(bridge->state().adapterWasOffDuringAttempt);
  EXPECT_TRUE(bridge->state().hasPendingConnect);
}

// The page is measured on the clock in whole milliseconds, truncated, and its status is
// only recorded: an address in range of nothing still gets its query.
TEST_F(Connect, FailedPageIsRecordedAndTheQueryStillStarts) {
  sim::World world = worldWith({});
  world.unknownPageTimeoutSeconds = 5.1209;
  start(world);

  bridge->connect(kOtherPhone, ConnectOptions::byHost());
  advance(1s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=false, связь=false",
                "  5.121 note: соединение: базовое соединение до опроса служб — код 4 за 5120 мс",
                "  5.121 note: соединение: спрашиваю у телефона список служб",
            }));
  EXPECT_EQ(bridge->state().baseConnectStatus, std::optional<std::int32_t>(4));
  EXPECT_TRUE(bridge->state().hasPendingConnect);
}

// A malformed address ends only the new attempt: the epoch has moved (silencing the old
// query's watchdog), but the attempt's address stays.
TEST_F(Connect, MalformedAddressAdvancesEpochAndKeepsAddress) {
  start(worldWith({silentPhone()}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(1s);
  sink.take();
  bridge->connect("a4:c1:38", ConnectOptions::byHost());
  advance(30s);

  EXPECT_EQ(sink.take(), (Lines{
                             "  1.200 error error=неизвестный адрес",
                             "  1.200 closed reason=неизвестный адрес",
                         }));
  const trelmo::BridgeState s = bridge->state();
  EXPECT_EQ(s.attemptEpoch, 2);
  EXPECT_EQ(s.connectedAddress, std::optional<std::string>(kPhone));
}

// Another address while a channel is open: disconnect first (epoch twice, the channel
// handed to the closing list and closed quietly), then the new phone's attempt.
TEST_F(Connect, SecondAddressDisconnectsTheFirstChannel) {
  start(worldWith({robotPhone(), robotPhone(kOtherPhone)}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(1s);
  EXPECT_EQ(sink.take(), join({robotQueryLines("  0.000", "  0.200", "  0.600"),
                               {"  0.900 connected addr=a4-c1-38-0f-22-10"}}));
  ASSERT_TRUE(channelFlag.isChannelOpen());

  bridge->connect(kOtherPhone, ConnectOptions::byHost());
  trelmo::BridgeState s = bridge->state();
  EXPECT_EQ(s.attemptEpoch, 3);
  EXPECT_EQ(s.closingChannels, 1u);
  EXPECT_EQ(s.connectedAddress, std::optional<std::string>(kOtherPhone));
  EXPECT_FALSE(channelFlag.isChannelOpen());
  EXPECT_EQ(stack->callsStartingWith("closeChannel"), (Lines{"closeChannel a4-c1-38-0f-22-10"}));

  advance(30s);
  EXPECT_EQ(sink.take(), join({robotQueryLines("  1.200", "  1.400", "  1.800"),
                               {"  2.100 connected addr=5c-8d-4e-11-90-2a"}}));
  EXPECT_EQ(bridge->state().closingChannels, 0u);
}

// The same address again is a new attempt, but no disconnect: the epoch moves once, and
// the first query's watchdog is disowned by both counters.
TEST_F(Connect, SameAddressAgainDoesNotDisconnect) {
  start(worldWith({silentPhone()}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(3s);
  bridge->connect(kPhone, ConnectOptions::byHost());
  EXPECT_EQ(bridge->state().attemptEpoch, 2);
  advance(30s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=false, связь=false",
                "  0.200 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
                "  0.200 note: соединение: спрашиваю у телефона список служб",
                "  3.200 note: соединение: сопряжён=false, связь=true",
                "  3.200 note: соединение: спрашиваю у телефона список служб",
                " 13.200 " + kSilentError,
                " 13.200 " + kSilentClosed,
            }));
  EXPECT_EQ(stack->callsStartingWith("openConnection").size(), 1u);
}

// A host connect to the phone whose channel exists, open or still opening, ends that
// channel as a disconnect would: it is closed quietly at once and the flag goes down. The
// new open then waits for that close like any other, and whatever it does, the host hears
// only of the new channel: nothing of the old one reaches it after the new attempt's
// `closed`, and a channel that is never reported open keeps the flag down.
TEST_F(Connect, SameAddressAgainEndsTheEarlierChannel) {
  const sim::OpenSpec opens;  // completes 0.3 s after the request
  const sim::OpenSpec silent{sim::OpenSpec::Kind::Silent};
  const sim::OpenSpec refuse{sim::OpenSpec::Kind::Refuse, 0, kIOReturnError};
  const sim::OpenSpec fail{sim::OpenSpec::Kind::Fail, 0.3, kIOReturnError};
  const Lines requery = linkUpQueryLines("  1.200", "  1.600");
  const Lines refused = {"  1.600 error error=не удалось открыть канал (код -536870212)",
                         "  1.600 closed reason=канал не открылся recovered=false"};
  const std::string connectedAgain = "  1.900 connected addr=a4-c1-38-0f-22-10";
  struct Row {
    const char* name;
    sim::OpenSpec first;   // requested at 0.6 s: open at 0.9 s, or still opening at 1.2 s
    sim::OpenSpec second;  // requested at 1.6 s, the third repeats it
    double closeConfirmedAfterSeconds;
    Lines expected;  // from the second connect at 1.2 s on
    bool connectedAtEnd;
  };
  const std::vector<Row> rows = {
      {"open, the new open is refused", opens, refuse, 0.1, join({requery, refused}), false},
      {"open, the new open fails", opens, fail, 0.1,
       join({requery,
             {"  1.900 error error=канал не открылся (код -536870212)",
              "  1.900 closed reason=канал не открылся recovered=false"}}),
       false},
      {"open, the new open succeeds", opens, opens, 0.1, join({requery, {connectedAgain}}), true},
      {"open, its close confirmed after the new answer: the new open waits", opens, opens, 1.0,
       join({requery,
             {"  1.600 note: соединение: жду, пока закроется прежний канал",
              "  2.200 note: соединение: прежний канал закрыт, открываю новый через 1,5 с",
              "  4.000 connected addr=a4-c1-38-0f-22-10"}}),
       true},
      {"open, the new open stays silent: retried once, then the time limit", opens, silent, 0.1,
       join({requery,
             {"  7.600 note: соединение: канал 3 не открылся за 6 с — сбрасываю соединение и "
              "спрашиваю службы заново",
              " 11.600 note: соединение: сопряжён=true, связь=false",
              " 11.800 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
              " 11.800 note: соединение: спрашиваю у телефона список служб"},
             robotAnswerNotes(" 12.200"),
             {" 27.200 error error=телефон не открыл канал за 15 с — приложение робота запущено и "
              "свободно? Если на телефоне был запрос сопряжения — подтвердите его",
              " 27.200 closed reason=канал не открылся recovered=false"}}),
       false},
      {"still opening, the new open is refused", silent, refuse, 0.1, join({requery, refused}),
       false},
      {"still opening, the new open succeeds", silent, opens, 0.1,
       join({requery, {connectedAgain}}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceSpec phone = robotPhone();
    phone.opens = {row.first, row.second};
    phone.closeConfirmedAfterSeconds = row.closeConfirmedAfterSeconds;
    Rig rig(worldWith({phone}));
    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.executor.fastForwardBy(1s);
    EXPECT_EQ(rig.channelFlag.isChannelOpen(), row.first.kind == sim::OpenSpec::Kind::Open);
    rig.sink.take();

    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    EXPECT_EQ(rig.stack->callsStartingWith("closeChannel"),
              (Lines{"closeChannel a4-c1-38-0f-22-10"}));
    EXPECT_FALSE(rig.channelFlag.isChannelOpen());
    EXPECT_EQ(rig.bridge->state().attemptEpoch, 3);
    rig.executor.fastForwardBy(40s);
    EXPECT_TRUE(SameLines(rig.sink.take(), row.expected));

    // The host's bytes go to the new channel or nowhere; the old one is gone.
    rig.bridge->send("aGVsbG8=");
    rig.executor.fastForwardBy(1s);
    EXPECT_TRUE(SameLines(rig.sink.take(),
                          row.connectedAtEnd ? Lines{" 41.220 data b64=aGVsbG8="} : Lines{}));
    EXPECT_EQ(rig.stack->writes(kPhone).empty(), !row.connectedAtEnd);
    EXPECT_EQ(rig.channelFlag.isChannelOpen(), row.connectedAtEnd);
    EXPECT_EQ(rig.bridge->state().hasChannel, row.connectedAtEnd);
    EXPECT_EQ(rig.bridge->state().connectedAddress, std::optional<std::string>(kPhone));
    EXPECT_EQ(rig.bridge->state().closingChannels, 0u);
  }
}

// A host connect with an id that passes its gates and drops the channel before it, open
// or still opening, says so at that moment with a `closed` for the old channel (no id, code
// superseded, the old address as the host spelled it), before the old connect's `done` and
// before anything of its own. A connect without an id, or one stopped at a gate, writes
// nothing new.
TEST_F(Connect, ADropByAConnectWithAnIdIsSaid) {
  const sim::OpenSpec opens;
  const sim::OpenSpec silent{sim::OpenSpec::Kind::Silent};
  const std::string notice = "closed reason=канал закрыт новым подключением addr=A4:C1:38:0F:22:10";
  struct Row {
    const char* name;
    sim::OpenSpec first;  // the old channel: open at 0.9 s, or still opening at 1.2 s
    const char* address;  // of the second connect
    RequestId id;         // of the second connect
    Lines events;         // what the second connect writes at once, notes left out
  };
  const std::vector<Row> rows = {
      {"open, same phone", opens, kPhone, RequestId::ofInteger(2), {notice}},
      {"open, another phone", opens, kOtherPhone, RequestId::ofText("b"), {notice}},
      {"opening, same phone",
       silent,
       kPhone,
       RequestId::ofInteger(2),
       {notice, "done id=1 code=superseded"}},
      {"opening, without an id", silent, kPhone, RequestId(), {"done id=1 code=superseded"}},
      {"open, without an id", opens, kPhone, RequestId(), {}},
      {"open, refused at a gate",
       opens,
       "zz",
       RequestId::ofInteger(2),
       {"error error=неизвестный адрес id=2", "closed reason=неизвестный адрес id=2"}},
      {"opening, refused at a gate",
       silent,
       "zz",
       RequestId::ofInteger(2),
       {"done id=1 code=superseded", "error error=неизвестный адрес id=2",
        "closed reason=неизвестный адрес id=2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceSpec phone = robotPhone();
    phone.opens = {row.first};
    Rig rig(worldWith({phone, robotPhone(kOtherPhone)}));
    rig.bridge->connect("A4:C1:38:0F:22:10", ConnectOptions::byHost(), RequestId::ofInteger(1));
    rig.executor.fastForwardBy(1200ms);
    ASSERT_TRUE(rig.bridge->state().hasChannel);
    rig.sink.take();
    const std::size_t before = rig.sink.events().size();

    rig.bridge->connect(row.address, ConnectOptions::byHost(), row.id);
    Lines events;
    for (const std::string& line : rig.sink.takeUntimed())
      if (!line.starts_with("note: ")) events.push_back(line);
    EXPECT_TRUE(SameLines(events, row.events));
    if (!row.events.empty() && row.events.front() == notice) {
      const Event& closed = rig.sink.events().at(before);
      EXPECT_EQ(std::get<std::string>(*closed.find("code")), "superseded");
      EXPECT_EQ(closed.find("id"), nullptr);
      EXPECT_EQ(closed.find("recovered"), nullptr);
    }
  }
}

// `status` names the phone of an attempt only while that attempt stands: not after it
// failed, nor after a connect refused at a gate ended it; an open channel that such a
// refusal leaves open keeps its phone.
TEST_F(Connect, StatusNamesAPhoneOnlyWhileItsAttemptStands) {
  struct Row {
    const char* name;
    sim::DeviceSpec phone;
    bool refusedConnectAt1s;  // a connect to an unknown address at 1 s
    Duration lookAt;
    std::string expected;  // phase, then addr or "-"
  };
  const std::vector<Row> rows = {
      {"querying", silentPhone(), false, 1s, "querying a4-c1-38-0f-22-10"},
      {"the query went unanswered", silentPhone(), false, 20s, "idle -"},
      {"querying, then a refused connect", silentPhone(), true, 2s, "idle -"},
      {"open", robotPhone(), false, 2s, "open a4-c1-38-0f-22-10"},
      {"open, then a refused connect", robotPhone(), true, 2s, "open a4-c1-38-0f-22-10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(worldWith({row.phone}));
    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    if (row.refusedConnectAt1s) {
      rig.executor.fastForwardBy(1s);
      rig.bridge->connect("zz", ConnectOptions::byHost());
      rig.executor.fastForwardBy(row.lookAt - 1s);
    } else {
      rig.executor.fastForwardBy(row.lookAt);
    }
    rig.bridge->status();
    const Event& status = rig.sink.events().back();
    ASSERT_EQ(status.type, "status");
    const EventValue* addr = status.find("addr");
    EXPECT_EQ(std::get<std::string>(*status.find("phase")) + " " +
                  (addr ? std::get<std::string>(*addr) : std::string("-")),
              row.expected);
  }
}

// A host connect stopped at a gate ends the attempt before it too: a query still
// outstanding is dropped, a channel still opening is closed quietly, an open waiting for a
// closing channel never runs. Nothing of that attempt reaches the host after the `closed`
// of the gate. A channel already open stays, with the attempt's address.
TEST_F(Connect, GateStopEndsTheEarlierAttempt) {
  enum class Earlier { Querying, Opening, WaitingForClose, Open };
  enum class Gate { UnknownAddress, Permission, AdapterOff };
  struct Row {
    const char* name;
    Earlier earlier;
    Gate gate;
  };
  const std::vector<Row> rows = {
      {"querying, unknown address", Earlier::Querying, Gate::UnknownAddress},
      {"querying, no permission", Earlier::Querying, Gate::Permission},
      {"querying, adapter off", Earlier::Querying, Gate::AdapterOff},
      {"channel opening, unknown address", Earlier::Opening, Gate::UnknownAddress},
      {"open waiting for a closing channel, unknown address", Earlier::WaitingForClose,
       Gate::UnknownAddress},
      {"channel open, unknown address", Earlier::Open, Gate::UnknownAddress},
      {"channel open, no permission", Earlier::Open, Gate::Permission},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceSpec phone = robotPhone();
    switch (row.earlier) {
      case Earlier::Querying:  // answered at 3.2 s
        phone.queries = {robotAnswer(3.0)};
        break;
      case Earlier::Opening:  // requested at 0.6 s, completing at 2.6 s
        phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Open, 2.0}};
        break;
      case Earlier::WaitingForClose:  // see below; the close is confirmed at 2.5 s
        phone.closeConfirmedAfterSeconds = 1.5;
        break;
      case Earlier::Open:
        break;
    }
    Rig rig(worldWith({phone}));
    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.executor.fastForwardBy(800ms);  // to 1.0 s
    if (row.earlier == Earlier::WaitingForClose) {
      // Connected at 0.9 s; dropped at 1.0 s and asked for again: the answer at 1.4 s
      // waits for the dropped channel's close.
      rig.bridge->disconnect();
      rig.bridge->connect(kPhone, ConnectOptions::byHost());
      rig.executor.fastForwardBy(1s);  // to 2.0 s
      ASSERT_TRUE(rig.bridge->state().hasOpenAfterClose);
    }
    const bool wasOpen = row.earlier == Earlier::Open;
    ASSERT_EQ(rig.channelFlag.isChannelOpen(), wasOpen);
    const std::size_t closesBefore = rig.stack->callsStartingWith("closeChannel").size();
    rig.sink.take();

    const std::string at = row.earlier == Earlier::WaitingForClose ? "  2.000" : "  1.000";
    Lines expected;
    switch (row.gate) {
      case Gate::UnknownAddress:
        rig.bridge->connect("a4:c1:38", ConnectOptions::byHost());
        expected = {at + " error error=неизвестный адрес", at + " closed reason=неизвестный адрес"};
        break;
      case Gate::Permission:
        rig.stack->setAuthorization(bt::kAuthorizationDenied);
        rig.bridge->connect(kPhone, ConnectOptions::byHost());
        rig.stack->setAuthorization(bt::kAuthorizationAllowed);
        expected = {at + " error error=системе запрещён доступ к Bluetooth: Системные настройки → "
                         "Конфиденциальность → Bluetooth → Veltora Bluetooth",
                    at + " closed reason=нет разрешения"};
        break;
      case Gate::AdapterOff:
        rig.stack->setPoweredOn(false);
        rig.bridge->connect(kPhone, ConnectOptions::byHost());
        rig.stack->setPoweredOn(true);
        expected = {at + " note: соединение: адаптер Bluetooth на Маке выключен — не пытаюсь",
                    at + " error error=Bluetooth на этом компьютере выключен — включи его и нажми "
                         "«Подключить» ещё раз",
                    at + " closed reason=Bluetooth на Маке выключен"};
        break;
    }
    const trelmo::BridgeState s = rig.bridge->state();
    EXPECT_FALSE(s.hasPendingConnect);
    EXPECT_FALSE(s.hasOpenAfterClose);
    EXPECT_EQ(s.hasChannel, wasOpen);
    EXPECT_EQ(s.connectedAddress, std::optional<std::string>(kPhone));
    // Only a channel still opening is closed by the stop.
    EXPECT_EQ(rig.stack->callsStartingWith("closeChannel").size(),
              closesBefore + (row.earlier == Earlier::Opening ? 1 : 0));

    if (wasOpen) {
      rig.stack->phoneSends(kPhone, {0x01, 0x02});
      expected.push_back(at + " data b64=AQI=");
    }
    rig.executor.fastForwardBy(70s);
    EXPECT_TRUE(SameLines(rig.sink.take(), expected));
    EXPECT_EQ(rig.channelFlag.isChannelOpen(), wasOpen);
    EXPECT_EQ(rig.bridge->state().closingChannels, 0u);
    EXPECT_EQ(rig.executor.pendingCount(), 0u);
  }
}

// A link that is already up is not paged again; no base note, no status.
TEST_F(Connect, BasebandAlreadyUpSkipsThePage) {
  sim::DeviceSpec phone = silentPhone();
  phone.connected = true;
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  settle();
  EXPECT_FALSE(bridge->state().baseConnectStatus.has_value());
  advance(30s);

  EXPECT_EQ(sink.take(), (Lines{
                             "  0.000 note: соединение: сопряжён=false, связь=true",
                             "  0.000 note: соединение: спрашиваю у телефона список служб",
                             " 10.000 " + kSilentError,
                             " 10.000 " + kSilentClosed,
                         }));
  EXPECT_TRUE(stack->callsStartingWith("openConnection").empty());
  EXPECT_FALSE(bridge->state().hasPendingConnect);
}

// A first query has only the watchdog, 10 s after the query starts; the link stays up.
TEST_F(Connect, SilentFirstQueryTimesOutAtTenSeconds) {
  start(worldWith({silentPhone()}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(30s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=false, связь=false",
                "  0.200 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
                "  0.200 note: соединение: спрашиваю у телефона список служб",
                " 10.200 " + kSilentError,
                " 10.200 " + kSilentClosed,
            }));
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 1u);
  EXPECT_TRUE(stack->callsStartingWith("closeConnection").empty());
  EXPECT_FALSE(bridge->state().hasPendingConnect);
}

// The answer without the robot's service leads to the fresh re-query; the retried query
// is asked again at 5 s and given up at 12 s. The repair gets the first word but declines:
// the page worked, so the keys are fine.
TEST_F(Connect, RetriedQueryIsAskedAgainAtFiveAndGivenUpAtTwelve) {
  sim::DeviceSpec phone = robotPhone();
  phone.queries = {answerWithoutRobot(), silentQuery()};
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(40s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=true, связь=false",
                "  0.200 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
                "  0.200 note: соединение: спрашиваю у телефона список служб",
                "  0.600 note: соединение: служб у телефона 1",
                "  0.600 note: соединение: служба «OBEX Object Push» на канале 12, класс SPP "
                "0x1101: false",
                "  0.600 note: соединение: в ответе нет службы робота — сбрасываю соединение и "
                "спрашиваю заново",
                // First down-poll, 2.5 s after the fresh-query start, finds the link down.
                "  3.100 note: соединение: сопряжён=true, связь=false",
                "  3.300 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
                "  3.300 note: соединение: спрашиваю у телефона список служб",
                "  8.300 note: соединение: опрос служб молчит 5 с — спрашиваю ещё раз",
                " 15.300 note: соединение: сопряжение не трогаю — базовое соединение дало код 0, "
                "ключи в порядке или телефон вне зоны",
                " 15.300 " + kSilentError,
                " 15.300 " + kSilentClosed,
            }));
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 3u);
  EXPECT_EQ(stack->callsStartingWith("closeConnection").size(), 1u);
  const trelmo::BridgeState s = bridge->state();
  EXPECT_EQ(s.attemptEpoch, 1);
  EXPECT_EQ(s.sdpAttempt, 2);
  EXPECT_TRUE(s.openRetried);
}

// The early re-query's answer arrives first and is taken; the slow first answer finds no
// query outstanding and is dropped.
TEST_F(Connect, OnlyTheFirstOfTwoCompletionsIsHandled) {
  sim::DeviceSpec phone = robotPhone();
  phone.queries = {answerWithoutRobot(), robotAnswer(6.0), robotAnswer(0.4)};
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(8s);
  sink.take();
  advance(30s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  8.300 note: соединение: опрос служб молчит 5 с — спрашиваю ещё раз",
                "  8.700 note: соединение: служб у телефона 2",
                "  8.700 note: соединение: служба «OBEX Object Push» на канале 12, класс SPP "
                "0x1101: false",
                "  8.700 note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
                "  8.700 note: соединение: канал SPP 3 получен опросом",
                "  9.000 connected addr=a4-c1-38-0f-22-10",
            }));
  EXPECT_EQ(stack->callsStartingWith("openRFCOMMChannelAsync").size(), 1u);
}

// A refused query start is reported at once; its timers find nothing later.
TEST_F(Connect, RefusedQueryStartReportsAtOnceAndTimersStaySilent) {
  sim::DeviceSpec phone = robotPhone();
  sim::QuerySpec refuse;
  refuse.kind = sim::QuerySpec::Kind::Refuse;
  refuse.status = -536870212;
  phone.queries = {refuse};
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(40s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: соединение: сопряжён=true, связь=false",
                "  0.200 note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
                "  0.200 note: соединение: спрашиваю у телефона список служб",
                "  0.200 error error=не удалось спросить телефон о службах",
                "  0.200 closed reason=опрос служб не начался recovered=false",
            }));
  EXPECT_FALSE(bridge->state().hasPendingConnect);
}

// The fresh re-query closes the link and polls every 0.5 s from 2.5 s on: the new query
// starts at the first poll that finds the link down, and at the eleventh poll (7.5 s) in
// any case, then without a page when the link is still up.
TEST_F(Connect, FreshQueryReconnectsWhenTheLinkIsDownOrAtTheLastPoll) {
  struct Row {
    double disconnectSeconds;
    std::string reconnectAt;
    bool linkStillUp;
  };
  const std::vector<Row> rows = {
      {0.3, "  3.100", false},   // down before the first poll
      {3.2, "  4.100", false},   // down at 3.8: polls at 3.1 and 3.6 find it up
      {100.0, "  8.100", true},  // never down
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("link drops after " + std::to_string(row.disconnectSeconds) + " s");
    sim::DeviceSpec phone = robotPhone();
    phone.queries = {answerWithoutRobot(), silentQuery()};
    phone.disconnectSeconds = row.disconnectSeconds;
    Rig rig(worldWith({phone}));

    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.executor.fastForwardBy(1s);
    EXPECT_EQ(rig.stack->callsStartingWith("closeConnection"),
              (Lines{"closeConnection a4-c1-38-0f-22-10"}));
    rig.sink.take();
    rig.executor.fastForwardBy(7s);  // to 8.2 s, before the early re-query of any row

    Lines expected;
    if (row.linkStillUp) {
      expected = {
          row.reconnectAt + " note: соединение: сопряжён=true, связь=true",
          row.reconnectAt + " note: соединение: спрашиваю у телефона список служб",
      };
    } else {
      const std::string afterPage = row.reconnectAt == "  3.100" ? "  3.300" : "  4.300";
      expected = {
          row.reconnectAt + " note: соединение: сопряжён=true, связь=false",
          afterPage + " note: соединение: базовое соединение до опроса служб — код 0 за 200 мс",
          afterPage + " note: соединение: спрашиваю у телефона список служб",
      };
    }
    EXPECT_EQ(rig.sink.take(), expected);
    EXPECT_EQ(rig.stack->callsStartingWith("performSDPQuery").size(), 2u);
    EXPECT_TRUE(rig.bridge->state().openRetried);
    EXPECT_EQ(rig.bridge->state().attemptEpoch, 1);
  }
}

// A host disconnect while the fresh re-query waits for the link to drop ends it with no
// event and no new query.
TEST_F(Connect, DisconnectDuringDownPollsEndsThemSilently) {
  sim::DeviceSpec phone = robotPhone();
  phone.queries = {answerWithoutRobot(), silentQuery()};
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(2800ms);
  sink.take();
  bridge->disconnect();
  advance(40s);

  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 1u);
  EXPECT_EQ(stack->callsStartingWith("openConnection").size(), 1u);
  const trelmo::BridgeState s = bridge->state();
  EXPECT_EQ(s.attemptEpoch, 2);
  EXPECT_FALSE(s.connectedAddress.has_value());
}

// disconnect drops the open channel without an event: the flag goes down, the channel is
// closed and its confirmation is swallowed.
TEST_F(Connect, DisconnectDropsTheChannelQuietly) {
  start(worldWith({robotPhone()}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(1s);
  sink.take();
  bridge->disconnect();
  trelmo::BridgeState s = bridge->state();
  EXPECT_FALSE(s.hasChannel);
  EXPECT_FALSE(s.channelAddress.has_value());
  EXPECT_FALSE(s.connectedAddress.has_value());
  EXPECT_EQ(s.closingChannels, 1u);
  EXPECT_EQ(s.attemptEpoch, 2);
  EXPECT_FALSE(channelFlag.isChannelOpen());
  advance(40s);

  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(bridge->state().closingChannels, 0u);
  // The baseband link is not touched.
  EXPECT_TRUE(stack->callsStartingWith("closeConnection").empty());
}

}  // namespace
}  // namespace trelmo::testing
