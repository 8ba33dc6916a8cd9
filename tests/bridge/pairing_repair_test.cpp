// The stale-pairing repair, reached through a silent service query: when it removes the
// pairing and connects again, when and why it leaves the pairing alone, and the adapter
// check that follows a declined repair.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_fixture.h"
#include "forwarding_stack.h"
#include "policy/trelmo_logic.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// The robot phone that forgot the pairing this computer still holds: the page answers
// with a status that is neither success nor page timeout, and queries stay silent.
sim::DeviceSpec forgetfulPhone() {
  sim::DeviceSpec d = robotPhone();
  d.rejectsStoredPairing = true;
  return d;
}

// A paired phone that never answers a query, whatever its keys.
sim::DeviceSpec silentPairedPhone() {
  sim::DeviceSpec d = robotPhone();
  d.queries.clear();
  return d;
}

const std::string kConnectNote = " note: соединение: сопряжён=true, связь=false";
const std::string kAsking = " note: соединение: спрашиваю у телефона список служб";
const std::string kSilentError =
    " error error=телефон не ответил, какие службы он предлагает — запущено ли на нём "
    "приложение робота?";
const std::string kSilentClosed = " closed reason=опрос служб не ответил recovered=false";
const std::string kRemovingNote =
    " note: соединение: телефон в зоне, но не принимает старое сопряжение — удаляю его на Маке "
    "и сопрягаюсь заново";
const std::string kConfirmEvent =
    " note text=сопряжение устарело — подтвердите новое сопряжение на телефоне";
const std::string kLeftAlone = " note: соединение: сопряжение не трогаю — ";
const std::string kPairingStayed =
    " note: соединение: сопряжение на Маке не удалилось — удалите телефон в настройках "
    "Bluetooth этого Мака и подключитесь снова";

std::string pageNote(const std::string& status, const std::string& ms) {
  return " note: соединение: базовое соединение до опроса служб — код " + status + " за " + ms +
         " мс";
}

// Prefixes each line with its time.
Lines at(const std::string& time, const Lines& lines) {
  Lines out;
  for (const std::string& line : lines) out.push_back(time + line);
  return out;
}

class PairingRepair : public BridgeScenario {};

// The page was answered with a status that is neither success nor page timeout (negative
// ones count too): the pairing is removed, the user is told on either transport, and the
// attempt connects again 1.5 s later, pairing anew when the channel opens.
TEST_F(PairingRepair, StalePairingIsRemovedAndTheAttemptPairsAnew) {
  for (const bt::IOReturn stale : {11, -536870212}) {
    const std::string code = std::to_string(stale);
    SCOPED_TRACE("page status " + code);
    sim::DeviceSpec phone = forgetfulPhone();
    phone.stalePageStatus = stale;
    Rig rig(worldWith({phone}));

    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.executor.fastForwardBy(30s);

    EXPECT_EQ(rig.sink.take(),
              join({
                  at("  0.000", {kConnectNote}),
                  at("  0.200", {pageNote(code, "200"), kAsking}),
                  at(" 10.200", {kRemovingNote, kConfirmEvent}),
                  // The re-connect, now unpaired.
                  at(" 11.700", {" note: соединение: сопряжён=false, связь=false"}),
                  at(" 11.900", {pageNote("0", "200"), kAsking}),
                  at(" 12.300",
                     {" note: соединение: служб у телефона 2",
                      " note: соединение: служба «OBEX Object Push» на канале 12, класс SPP "
                      "0x1101: false",
                      " note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
                      " note: соединение: канал SPP 3 получен опросом",
                      " note: соединение: телефон не сопряжён — ждём подтверждения сопряжения до "
                      "60 с"}),
                  at(" 12.600", {" connected addr=a4-c1-38-0f-22-10"}),
              }));
    // The note to confirm the new pairing is an event, not a diagnostic line.
    ASSERT_GE(rig.sink.events().size(), 1u);
    EXPECT_EQ(rig.sink.events().front().type, "note");
    EXPECT_EQ(rig.stack->callsStartingWith("remove"), (Lines{"remove a4-c1-38-0f-22-10"}));
    // The failed page left no link to close.
    EXPECT_TRUE(rig.stack->callsStartingWith("closeConnection").empty());
    EXPECT_TRUE(rig.stack->isPaired(kPhone));
    const trelmo::BridgeState s = rig.bridge->state();
    EXPECT_TRUE(s.repairDone);
    EXPECT_FALSE(s.openRetried);
    EXPECT_EQ(s.attemptEpoch, 1);
  }
}

// Each reason to leave the pairing alone gives its line (or none), and the watchdog then
// reports: the adapter-off failure when the adapter was seen off, else the silent query.
TEST_F(PairingRepair, DeclinedRepairSaysWhyAndTheWatchdogReports) {
  const Lines silentFailure = {kSilentError, kSilentClosed};
  struct Row {
    const char* name;
    sim::DeviceSpec phone;
    std::function<void(sim::World&)> adjust;
    bool autoReconnect;
    Lines expected;
  };
  sim::DeviceSpec pageTimeout = silentPairedPhone();
  pageTimeout.openConnectionStatus = TrelmoLogic::pageTimeoutStatus;
  sim::DeviceSpec linkUp = silentPairedPhone();
  linkUp.connected = true;
  sim::DeviceSpec noRemove = forgetfulPhone();
  noRemove.offersRemove = false;
  sim::DeviceSpec unpaired = silentPairedPhone();
  unpaired.paired = false;
  const auto none = [](sim::World&) {};

  const std::vector<Row> rows = {
      {"automatic reconnect", forgetfulPhone(), none, true,
       join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("11", "200"), kAsking}),
             at(" 10.200", {kLeftAlone + "автоматическое переподключение"}),
             at(" 10.200", silentFailure)})},
      {"adapter switched off before the watchdog", forgetfulPhone(),
       [](sim::World& w) {
         w.adapter.powerChanges = {sim::PowerChange{5.0, false}};
       },
       false,
       join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("11", "200"), kAsking}),
             at(" 10.200",
                {kLeftAlone + "адаптер Bluetooth был выключен или питание неизвестно",
                 " error error=Bluetooth на этом компьютере выключен — включи его и нажми "
                 "«Подключить» ещё раз",
                 " closed reason=Bluetooth на Маке выключен"})})},
      // Without a controller the page fails at once and the power is unknown; no probe saw
      // the adapter off, so the silent query is what gets reported.
      {"no controller", forgetfulPhone(),
       [](sim::World& w) { w.adapter.controllerPresent = false; }, false,
       join({at("  0.000", {kConnectNote, pageNote("-536870184", "0"), kAsking}),
             at(" 10.000", {kLeftAlone + "адаптер Bluetooth был выключен или питание неизвестно"}),
             at(" 10.000", silentFailure)})},
      {"page succeeded", silentPairedPhone(), none, false,
       join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("0", "200"), kAsking}),
             at(" 10.200", {kLeftAlone + "базовое соединение дало код 0, ключи в порядке или "
                                         "телефон вне зоны"}),
             at(" 10.200", silentFailure)})},
      {"page timed out", pageTimeout, none, false,
       join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("4", "200"), kAsking}),
             at(" 10.200", {kLeftAlone + "базовое соединение дало код 4, ключи в порядке или "
                                         "телефон вне зоны"}),
             at(" 10.200", silentFailure)})},
      {"link already up", linkUp, none, false,
       join({at("  0.000", {" note: соединение: сопряжён=true, связь=true", kAsking}),
             at(" 10.000", {kLeftAlone + "базовое соединение уже было, ключи в порядке или "
                                         "телефон вне зоны"}),
             at(" 10.000", silentFailure)})},
      {"no remove method", noRemove, none, false,
       join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("11", "200"), kAsking}),
             at(" 10.200", {" note: соединение: удалить сопряжение нечем (нет метода remove)"}),
             at(" 10.200", silentFailure)})},
      {"not paired", unpaired, none, false,
       join({at("  0.000", {" note: соединение: сопряжён=false, связь=false"}),
             at("  0.200", {pageNote("0", "200"), kAsking}), at(" 10.200", silentFailure)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::World world = worldWith({row.phone});
    row.adjust(world);
    Rig rig(world);

    rig.bridge->connect(kPhone, ConnectOptions::byHost(row.autoReconnect));
    rig.executor.fastForwardBy(30s);

    EXPECT_EQ(rig.sink.take(), row.expected);
    EXPECT_TRUE(rig.stack->callsStartingWith("remove").empty());
    EXPECT_FALSE(rig.bridge->state().repairDone);
    EXPECT_EQ(rig.stack->callsStartingWith("performSDPQuery").size(), 1u);
  }
}

// A removal that did not take (the Mac still holds the pairing when asked again) is said,
// with what the user can do about it; the attempt goes on, and does not remove again: when
// the re-connect's query stays silent too, the failure is reported without another line.
TEST_F(PairingRepair, RemovalThatDidNotTakeIsSaidAndNotRepeated) {
  sim::DeviceSpec phone = forgetfulPhone();
  phone.removeUnpairs = false;
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(40s);

  EXPECT_EQ(sink.take(), join({
                             at("  0.000", {kConnectNote}),
                             at("  0.200", {pageNote("11", "200"), kAsking}),
                             at(" 10.200", {kRemovingNote, kConfirmEvent, kPairingStayed}),
                             at(" 11.700", {kConnectNote}),
                             at(" 11.900", {pageNote("11", "200"), kAsking}),
                             at(" 21.900", {kSilentError, kSilentClosed}),
                         }));
  EXPECT_EQ(stack->callsStartingWith("remove").size(), 1u);
  EXPECT_TRUE(bridge->state().repairDone);
  EXPECT_TRUE(stack->isPaired(kPhone));
}

// A host disconnect between the removal and the re-connect ends the attempt there: the
// pairing stays removed, and nothing more is said or asked.
TEST_F(PairingRepair, DisconnectBeforeTheReconnectLeavesThePairingRemoved) {
  start(worldWith({forgetfulPhone()}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(11s);
  sink.take();
  bridge->disconnect();
  advance(30s);

  EXPECT_TRUE(sink.take().empty());
  EXPECT_FALSE(stack->isPaired(kPhone));
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 1u);
  EXPECT_EQ(stack->callsStartingWith("openConnection").size(), 1u);
}

// An automatic reconnect to this phone while the attempt of another one still stands:
// dropping that attempt on the way keeps the new one's auto flag, so the stale pairing is
// left alone as for any automatic reconnect.
TEST_F(PairingRepair, AutomaticReconnectAfterAnotherPhoneStillLeavesThePairingAlone) {
  start(worldWith({forgetfulPhone(), robotPhone(kOtherPhone)}));

  bridge->connect(kOtherPhone, ConnectOptions::byHost());
  advance(5s);
  ASSERT_TRUE(bridge->state().hasChannel);
  sink.take();
  bridge->connect(kPhone, ConnectOptions::byHost(/*autoReconnect=*/true));
  advance(30s);

  EXPECT_EQ(sink.take(),
            join({at("  5.200", {kConnectNote}), at("  5.400", {pageNote("11", "200"), kAsking}),
                  at(" 15.400", {kLeftAlone + "автоматическое переподключение"}),
                  at(" 15.400", {kSilentError, kSilentClosed})}));
  EXPECT_TRUE(stack->callsStartingWith("remove").empty());
  EXPECT_TRUE(stack->isPaired(kPhone));
  EXPECT_TRUE(bridge->state().attemptAuto);
}

// The adapter as the platform reports it, switched off for a while: a stack that forwards
// everything to the simulated one but answers "off" for the power inside a window of the
// clock. The simulated stack applies power changes between tasks, so a change during a
// page needs this.
class PowerBlipStack final : public ForwardingStack {
 public:
  PowerBlipStack(bt::BluetoothStack& inner, const Executor& clock, double offFrom, double offUntil)
      : ForwardingStack(inner),
        clock_(clock),
        offFrom_(std::chrono::duration_cast<Duration>(FractionalSeconds(offFrom))),
        offUntil_(std::chrono::duration_cast<Duration>(FractionalSeconds(offUntil))) {}

  std::optional<bool> hostControllerPoweredOn() override {
    const TimePoint now = clock_.now();
    if (now >= offFrom_ && now < offUntil_) return false;
    return inner_.hostControllerPoweredOn();
  }

 private:
  const Executor& clock_;
  TimePoint offFrom_;
  TimePoint offUntil_;
};

// The adapter went off during the page and came back: the repair declines for it, and the
// adapter check reports the adapter-off failure although the adapter is on again.
TEST_F(PairingRepair, AdapterSeenOffEarlierIsReportedAfterADeclinedRepair) {
  start(worldWith({forgetfulPhone()}));
  PowerBlipStack blip(*stack, executor, 0.1, 0.3);
  std::shared_ptr<Bridge> blipBridge = Bridge::create(executor, blip, sink, channelFlag);

  blipBridge->connect(kPhone, ConnectOptions::byHost());
  EXPECT_TRUE(blipBridge->state().adapterWasOffDuringAttempt);
  advance(30s);

  EXPECT_EQ(
      sink.take(),
      join({
          at("  0.000", {kConnectNote}),
          at("  0.200", {pageNote("11", "200"), kAsking}),
          at(" 10.200", {kLeftAlone + "адаптер Bluetooth был выключен или питание неизвестно",
                         " error error=Bluetooth на этом компьютере выключен — включи его и нажми "
                         "«Подключить» ещё раз",
                         " closed reason=Bluetooth на Маке выключен"}),
      }));
  EXPECT_EQ(blip.hostControllerPoweredOn(), std::optional<bool>(true));
  EXPECT_TRUE(stack->callsStartingWith("remove").empty());
}

// The phone whose page was refused brings the link up by itself a few seconds later: the
// platform's device reports a link from `upFrom` on, until the computer closes it.
class LinkComesUpStack final : public ForwardingStack {
 public:
  LinkComesUpStack(bt::BluetoothStack& inner, const Executor& clock, double upFrom)
      : ForwardingStack(inner),
        clock_(clock),
        upFrom_(std::chrono::duration_cast<Duration>(FractionalSeconds(upFrom))) {}

  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    auto device = inner_.deviceWithAddressString(address);
    if (!device) return nullptr;
    return std::make_shared<Phone>(std::move(device), *this);
  }

 private:
  class Phone final : public ForwardingDevice {
   public:
    Phone(std::shared_ptr<bt::Device> inner, LinkComesUpStack& stack)
        : ForwardingDevice(std::move(inner)), stack_(stack) {}
    bool isConnected() const override {
      return inner_->isConnected() ||
             (!stack_.linkClosed_ && stack_.clock_.now() >= stack_.upFrom_);
    }
    void closeConnection() override {
      stack_.linkClosed_ = true;
      inner_->closeConnection();
    }

   private:
    LinkComesUpStack& stack_;
  };

  const Executor& clock_;
  TimePoint upFrom_;
  bool linkClosed_ = false;
};

// The link is up when the watchdog repairs: it is closed before the pairing is removed,
// and the re-connect pages afresh.
TEST_F(PairingRepair, LinkStillUpIsClosedBeforeThePairingIsRemoved) {
  start(worldWith({forgetfulPhone()}));
  LinkComesUpStack linkUp(*stack, executor, 5.0);
  std::shared_ptr<Bridge> linkBridge = Bridge::create(executor, linkUp, sink, channelFlag);

  linkBridge->connect(kPhone, ConnectOptions::byHost());
  advance(30s);

  EXPECT_TRUE(SameLines(
      sink.take(),
      join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("11", "200"), kAsking}),
            at(" 10.200", {kRemovingNote, kConfirmEvent}),
            at(" 11.700", {" note: соединение: сопряжён=false, связь=false"}),
            at(" 11.900", {pageNote("0", "200"), kAsking}),
            at(" 12.300",
               {" note: соединение: служб у телефона 2",
                " note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: "
                "false",
                " note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
                " note: соединение: канал SPP 3 получен опросом",
                " note: соединение: телефон не сопряжён — ждём подтверждения сопряжения до 60 "
                "с"}),
            at(" 12.600", {" connected addr=a4-c1-38-0f-22-10"})})));
  Lines linkCalls;
  for (const std::string& call : stack->calls()) {
    if (call.rfind("closeConnection", 0) == 0 || call.rfind("remove", 0) == 0 ||
        call.rfind("openConnection", 0) == 0) {
      linkCalls.push_back(call);
    }
  }
  EXPECT_EQ(linkCalls,
            (Lines{"openConnection a4-c1-38-0f-22-10", "closeConnection a4-c1-38-0f-22-10",
                   "remove a4-c1-38-0f-22-10", "openConnection a4-c1-38-0f-22-10"}));
  linkBridge.reset();  // before the stack it holds goes
}

// The re-connect after a removal cannot even start its query: the refusal is reported at
// once, as a close after a repair, and the query's timers stay silent.
TEST_F(PairingRepair, RefusedQueryStartAfterARepairIsRecovered) {
  sim::DeviceSpec phone = forgetfulPhone();
  sim::QuerySpec refused;
  refused.kind = sim::QuerySpec::Kind::Refuse;
  phone.queries = {refused};
  start(worldWith({phone}));

  bridge->connect(kPhone, ConnectOptions::byHost());
  advance(40s);

  EXPECT_TRUE(SameLines(
      sink.take(),
      join({at("  0.000", {kConnectNote}), at("  0.200", {pageNote("11", "200"), kAsking}),
            at(" 10.200", {kRemovingNote, kConfirmEvent}),
            at(" 11.700", {" note: соединение: сопряжён=false, связь=false"}),
            at(" 11.900",
               {pageNote("0", "200"), kAsking, " error error=не удалось спросить телефон о службах",
                " closed reason=опрос служб не начался recovered=true"})})));
  EXPECT_FALSE(bridge->state().hasPendingConnect);
  EXPECT_EQ(stack->callsStartingWith("performSDPQuery").size(), 2u);
}

}  // namespace
}  // namespace trelmo::testing
