// Once the host's input has ended the bridge starts no new Bluetooth work: a host connect
// only ends the attempt and channel before it, scan and stop-scan do nothing (with an id,
// all three are rejected), pair, send and disconnect act as always, and the bridge's own
// re-connects, opens and repairs stop too.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge_commands.h"
#include "base/input_end.h"
#include "bridge_fixture.h"
#include "forwarding_stack.h"
#include "host_link/command_dispatch.h"
#include "host_link/last_command_time.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

const std::string kHelloB64 = "aGVsbG8=";  // "hello"
const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// A phone that is not in range: its page holds the main thread for seconds.
sim::DeviceSpec farPhone() {
  sim::DeviceSpec d = robotPhone(kOtherPhone);
  d.openConnectionStatus = 4;  // page timeout
  d.openConnectionSeconds = 5.12;
  d.queries.clear();
  return d;
}

// A stack whose pages call `atPage` once they have run: the reader thread seeing the end of
// input while the main thread is held in a page.
class HookAfterPage final : public ForwardingStack {
 public:
  HookAfterPage(bt::BluetoothStack& inner, std::function<void()> atPage)
      : ForwardingStack(inner), atPage_(std::move(atPage)) {}
  std::shared_ptr<bt::Device> deviceWithAddressString(std::string_view address) override {
    auto device = inner_.deviceWithAddressString(address);
    if (!device) return nullptr;
    return std::make_shared<Phone>(std::move(device), atPage_);
  }

 private:
  class Phone final : public ForwardingDevice {
   public:
    Phone(std::shared_ptr<bt::Device> inner, const std::function<void()>& atPage)
        : ForwardingDevice(std::move(inner)), atPage_(atPage) {}
    bt::IOReturn openConnection() override {
      const bt::IOReturn status = inner_->openConnection();
      atPage_();
      return status;
    }

   private:
    const std::function<void()>& atPage_;
  };
  std::function<void()> atPage_;
};

class AfterInputEnd : public BridgeScenario {
 protected:
  void startWith(std::vector<sim::DeviceSpec> devices) {
    restart(worldWith(std::move(devices)));
    end = std::make_unique<InputEnd>();  // an end is for good: each run has its own
    bridge->stopNewWorkAt(*end);
  }

  // The robot phone's channel, open; what led there is taken from the sink.
  void openChannel() {
    bridge->connect(kPhone, ConnectOptions::byHost());
    advance(2s);
    ASSERT_TRUE(channelFlag.isChannelOpen());
    sink.take();
    callsSeen = stack->calls().size();
  }

  // The stack calls made since the last look.
  std::vector<std::string> newCalls() {
    const auto& calls = stack->calls();
    std::vector<std::string> out(calls.begin() + static_cast<std::ptrdiff_t>(callsSeen),
                                 calls.end());
    callsSeen = calls.size();
    return out;
  }

  std::unique_ptr<InputEnd> end = std::make_unique<InputEnd>();
  std::size_t callsSeen = 0;
};

// What each command does, after the end, to a bridge whose channel to the robot phone is
// open, without an id and with one; a `send` follows to show where its bytes go, and a
// minute passes to show that nothing was left to start later. A command with an id that
// would start Bluetooth work is answered `rejected` input-ended and does nothing; `pair`
// starts none and is answered as always.
TEST_F(AfterInputEnd, EachCommandDoesOnlyWhatNeedsNoNewBluetoothWork) {
  struct Outcome {
    std::vector<std::string> calls;  // the stack calls of the command
    bool channelStays;               // so the send after it is written to it
    Lines output;                    // events and notes of the command
  };
  struct Row {
    std::string name;
    std::function<void(Bridge&, const RequestId&)> command;
    Outcome withoutId, withId;
  };
  const std::string closeChannel = std::string("closeChannel ") + kPhone;
  const Outcome rejected{
      {},
      true,
      {"rejected id=7 code=input-ended text=ввод закончился — новая работа с Bluetooth не "
       "начинается"}};
  const std::vector<Row> rows = {
      {"connect to a far phone",
       [](Bridge& b, const RequestId& id) { b.connect(kOtherPhone, ConnectOptions::byHost(), id); },
       {{closeChannel}, false, {}},
       rejected},
      {"connect to the same phone",
       [](Bridge& b, const RequestId& id) { b.connect(kPhone, ConnectOptions::byHost(), id); },
       {{closeChannel}, false, {}},
       rejected},
      {"connect stopped at its gate",
       [](Bridge& b, const RequestId& id) {
         b.connect("not-an-address", ConnectOptions::byHost(), id);
       },
       {{}, true, {"error error=неизвестный адрес", "closed reason=неизвестный адрес"}},
       rejected},
      {"disconnect", [](Bridge& b, const RequestId& id) { b.disconnect(id); },
       {{closeChannel}, false, {}}, {{closeChannel}, false, {"done id=7"}}},
      {"scan", [](Bridge& b, const RequestId& id) { b.scan(8, id); }, {{}, true, {}}, rejected},
      {"stop-scan", [](Bridge& b, const RequestId& id) { b.stopScan(id); }, {{}, true, {}},
       rejected},
      {"pair", [](Bridge& b, const RequestId& id) { b.pair(kOtherPhone, id); },
       {{}, true, {"note: сопряжение: уже сопряжён", "pair-result addr=5c-8d-4e-11-90-2a ok=true"}},
       {{},
        true,
        {"note: сопряжение: уже сопряжён",
         "pair-result addr=5c-8d-4e-11-90-2a ok=true id=7"}}},
  };
  for (const Row& row : rows) {
    for (const bool withId : {false, true}) {
      SCOPED_TRACE(row.name + (withId ? ", with an id" : ""));
      const Outcome& expected = withId ? row.withId : row.withoutId;
      startWith({robotPhone(), farPhone()});
      openChannel();
      end->reach();

      const TimePoint before = executor.now();
      row.command(*bridge, withId ? RequestId::ofInteger(7) : RequestId());
      EXPECT_EQ(executor.now(), before) << "nothing held the main thread";
      EXPECT_EQ(newCalls(), expected.calls);
      EXPECT_TRUE(SameLines(sink.takeUntimed(), expected.output));

      bridge->send(kHelloB64);
      const std::vector<std::string> sendCalls = newCalls();
      if (expected.channelStays) {
        EXPECT_EQ(sendCalls, std::vector<std::string>{std::string("writeSync ") + kPhone + " 5"});
        EXPECT_EQ(stack->writes(kPhone).back(), kHello);
      } else {
        EXPECT_TRUE(sendCalls.empty()) << "no channel is left for the send, as without the end";
      }
      EXPECT_EQ(channelFlag.isChannelOpen(), expected.channelStays);

      advance(60s);
      EXPECT_TRUE(newCalls().empty()) << "nothing was left to start later";
    }
  }
}

// The same connect before the end: what the reduced one leaves out.
TEST_F(AfterInputEnd, AConnectEndsTheAttemptBeforeItAsWithoutTheEnd) {
  startWith({robotPhone(), farPhone()});
  openChannel();
  const std::int64_t epoch = bridge->state().attemptEpoch;

  end->reach();
  bridge->connect(kOtherPhone, ConnectOptions::byHost());
  const BridgeState s = bridge->state();
  EXPECT_EQ(s.attemptEpoch, epoch + 2) << "a new attempt, after a disconnect of the old one";
  EXPECT_FALSE(s.hasChannel);
  EXPECT_FALSE(s.hasPendingConnect);
  EXPECT_EQ(s.closingChannels, 1u);
  EXPECT_EQ(s.connectedAddress, std::optional<std::string>(kOtherPhone));
  EXPECT_FALSE(s.baseConnectStatus.has_value()) << "no page";
}

// A page that was running when the input ended finishes, but its query is not asked.
TEST_F(AfterInputEnd, APageRunningAtTheEndFinishesButItsQueryIsNotAsked) {
  restart(worldWith({farPhone()}));
  HookAfterPage stackEndingInPage(*stack, [this] { end->reach(); });
  bridge = Bridge::create(executor, stackEndingInPage, sink, channelFlag);
  bridge->stopNewWorkAt(*end);

  bridge->connect(kOtherPhone, ConnectOptions::byHost());
  EXPECT_EQ(executor.now(), TimePoint(5120ms));
  EXPECT_EQ(stack->calls(), std::vector<std::string>{std::string("openConnection ") + kOtherPhone});
  EXPECT_TRUE(SameLines(
      sink.take(),
      {"  0.000 note: соединение: сопряжён=true, связь=false",
       "  5.120 note: соединение: базовое соединение до опроса служб — код 4 за 5120 мс"}));
  EXPECT_FALSE(bridge->state().hasPendingConnect);
  advance(60s);
  EXPECT_EQ(stack->calls().size(), 1u) << "nothing asked later either";
  EXPECT_TRUE(sink.take().empty());
}

// The bridge's own work that comes due after the end starts nothing either: the re-connect
// of a fresh re-query, the open of an answer that comes late, a pairing removal.
TEST_F(AfterInputEnd, TheBridgesOwnWorkStartsNothingAfterTheEnd) {
  struct Row {
    std::string name;
    sim::DeviceSpec phone;
    Duration endAt;                  // when the input ends, after the connect
    std::vector<std::string> calls;  // every stack call of the run
  };
  const std::string page = std::string("openConnection ") + kPhone;
  const std::string query = std::string("performSDPQuery ") + kPhone;

  sim::DeviceSpec withoutRobot = robotPhone();
  withoutRobot.queries = {sim::QuerySpec{}};  // an answer without any record
  withoutRobot.queries.front().records = {sim::RecordSpec{std::string("OBEX"), 12, false}};

  sim::DeviceSpec lateAnswer = robotPhone();
  lateAnswer.queries.front().afterSeconds = 3.0;

  sim::DeviceSpec stale = robotPhone();
  stale.rejectsStoredPairing = true;

  const std::vector<Row> rows = {
      // The answer lacks the robot: the link is reset (closeConnection) and 2.5 s later the
      // attempt would page again.
      {"fresh re-query", withoutRobot, 1s, {page, query, std::string("closeConnection ") + kPhone}},
      {"late answer", lateAnswer, 1s, {page, query}},
      // The query stays silent for 10 s; the pairing would then be removed.
      {"stale pairing", stale, 5s, {page, query}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    startWith({row.phone});
    bridge->connect(kPhone, ConnectOptions::byHost());
    advance(row.endAt);
    end->reach();
    advance(60s);
    EXPECT_EQ(stack->calls(), row.calls);
    EXPECT_FALSE(bridge->state().hasChannel);
    EXPECT_TRUE(stack->isPaired(kPhone)) << "the pairing is never removed";
  }
}

// Lines from the host, through the command table, when the input ends: the lines still
// waiting run in order and the process leaves right behind the last of them.
class LinesAtTheEnd : public AfterInputEnd {
 protected:
  class FixedClock final : public MonotonicClock {
   public:
    MonotonicTime now() const override { return MonotonicTime{}; }
  };

  // Builds the handler's chain on the current bridge.
  void wire() {
    dispatcher = std::make_unique<TableDispatcher<Bridge>>(bridgeCommands(), *bridge, sink);
    handler = std::make_unique<CommandHandler>(executor, *dispatcher, sink, lastCommandAt, clock);
  }

  // The reader's end of input; the leave records what it was told, and when.
  void endOfInput() {
    handler->endOfInput(*end, [this](std::size_t count) {
      leftWith.push_back(count);
      leftAt = executor.now();
      callsAtLeave = stack->calls();
    });
  }

  FixedClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  std::unique_ptr<TableDispatcher<Bridge>> dispatcher;
  std::unique_ptr<CommandHandler> handler;
  std::vector<std::size_t> leftWith;
  TimePoint leftAt{};
  std::vector<std::string> callsAtLeave;
};

TEST_F(LinesAtTheEnd, WaitingLinesRunWithoutNewBluetoothWorkAndTheLeaveFollowsAtOnce) {
  startWith({robotPhone(), farPhone()});
  wire();
  handler->handle(std::string(R"({"t":"connect","addr":")") + kPhone + "\"}");
  advance(2s);
  ASSERT_TRUE(channelFlag.isChannelOpen());
  const std::size_t before = stack->calls().size();
  sink.take();

  for (std::string_view line : {
           R"({"t":"send","b64":"aGVsbG8="})",
           R"({"t":"scan"})",
           R"({"t":"pair","addr":"5c-8d-4e-11-90-2a"})",
           R"({"t":"connect","addr":"not-an-address"})",
           R"({"t":"send","b64":"aGVsbG8="})",
           R"({"t":"connect","addr":"5c-8d-4e-11-90-2a"})",
           R"({"t":"send","b64":"aGVsbG8="})",
           R"({"t":"disconnect"})",
       }) {
    handler->handle(line);
  }
  // Work posted after the lines (a callback, say) must not come before the leave.
  bool postedRan = false;
  executor.post([&] {
    postedRan = true;
    EXPECT_EQ(leftWith.size(), 1u) << "the leave came first";
  });
  endOfInput();
  executor.runUntilIdle();

  ASSERT_EQ(leftWith, std::vector<std::size_t>{8});
  EXPECT_TRUE(postedRan);
  EXPECT_EQ(leftAt, TimePoint(2s)) << "nothing held the main thread";
  const std::vector<std::string> calls(callsAtLeave.begin() + static_cast<std::ptrdiff_t>(before),
                                       callsAtLeave.end());
  const std::string write = std::string("writeSync ") + kPhone + " 5";
  EXPECT_EQ(calls, (std::vector<std::string>{write, write, std::string("closeChannel ") + kPhone}))
      << "both sends before the connect that passed its gates reach the phone";
  EXPECT_TRUE(SameLines(sink.takeUntimed(),
                        {"note: сопряжение: уже сопряжён",
                         "pair-result addr=5c-8d-4e-11-90-2a ok=true",
                         "error error=неизвестный адрес", "closed reason=неизвестный адрес"}));
}

TEST_F(LinesAtTheEnd, NothingWaitingLeavesAtOnce) {
  startWith({robotPhone()});
  wire();
  endOfInput();
  executor.runUntilIdle();
  EXPECT_EQ(leftWith, std::vector<std::size_t>{0});
}

// The host queues connects to a phone that does not answer its page, and a send, and ends
// its input while the first page runs: that page finishes, the rest wait for nothing, and
// nothing due meanwhile runs before the leave.
TEST_F(LinesAtTheEnd, AnEndDuringAPageWaitsForThatPageAlone) {
  restart(worldWith({farPhone()}));
  HookAfterPage stackEndingInPage(*stack, [this] {
    if (!end->reached()) endOfInput();
  });
  bridge = Bridge::create(executor, stackEndingInPage, sink, channelFlag);
  bridge->stopNewWorkAt(*end);
  wire();

  bool timerRan = false;
  executor.postDelayed(1s, [&] {
    timerRan = true;
    EXPECT_EQ(leftWith.size(), 1u) << "due during the page, but the leave came first";
  });
  const std::string connect = std::string(R"({"t":"connect","addr":")") + kOtherPhone + "\"}";
  for (int i = 0; i < 3; ++i) handler->handle(connect);
  handler->handle(R"({"t":"send","b64":"aGVsbG8="})");
  executor.runUntilIdle();

  ASSERT_EQ(leftWith, std::vector<std::size_t>{3}) << "the running connect is not counted";
  EXPECT_EQ(leftAt, TimePoint(5120ms));
  EXPECT_EQ(callsAtLeave, std::vector<std::string>{std::string("openConnection ") + kOtherPhone});
  advance(1s);
  EXPECT_TRUE(timerRan);
}

}  // namespace
}  // namespace trelmo::testing
