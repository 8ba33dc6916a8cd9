// Lines to bridge calls through the command table: parsing on the reader thread, dispatch
// on the executor.
#include "app/bridge_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/channel_open_flag.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bridge/bridge.h"
#include "host_link/command_dispatch.h"
#include "host_link/input_backlog.h"
#include "host_link/json_numbers.h"
#include "support/failing_allocation.h"
#include "support/recording_sink.h"
#include "support/recording_table.h"

namespace trelmo {
namespace {

using testing::CommandRecorder;
using testing::recordingTable;

class FakeClock final : public MonotonicClock {
 public:
  MonotonicTime t{std::chrono::nanoseconds{1'000}};
  MonotonicTime now() const override { return t; }
};

struct Harness {
  VirtualExecutor executor;
  CommandRecorder target;
  testing::RecordingSink sink{executor};
  FakeClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  std::vector<HostCommand<CommandRecorder>> table = recordingTable();
  TableDispatcher<CommandRecorder> dispatcher{table, target, sink};
  CommandHandler handler{executor, dispatcher, sink, lastCommandAt, clock};

  // Handles the line, then runs what it posted; answers the calls and notes it caused.
  std::vector<std::string> run(std::string_view line) {
    handler.handle(line);
    executor.runUntilIdle();
    std::vector<std::string> out = std::move(target.calls);
    target.calls.clear();
    for (auto& note : sink.takeUntimed()) out.push_back(std::move(note));
    return out;
  }
};

struct Row {
  std::string line;
  std::vector<std::string> expected;
};

void runRows(const std::vector<Row>& rows) {
  Harness h;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(h.run(row.line), row.expected);
  }
}

TEST(CommandTable, ScanSecondsCountOnlyAsAJsonInteger) {
  runRows({
      {R"({"t":"scan"})", {"scan 8"}},
      {R"({"t":"scan","seconds":5})", {"scan 5"}},
      {R"({"t":"scan","seconds":0})", {"scan 0"}},
      {R"({"t":"scan","seconds":-3})", {"scan -3"}},
      {R"({"t":"scan","seconds":5.5})", {"scan 8"}},
      {R"({"t":"scan","seconds":1.0})", {"scan 8"}},
      {R"({"t":"scan","seconds":1e2})", {"scan 8"}},
      {R"({"t":"scan","seconds":"5"})", {"scan 8"}},
      {R"({"t":"scan","seconds":true})", {"scan 8"}},
      {R"({"t":"scan","seconds":null})", {"scan 8"}},
      {R"({"t":"scan","seconds":[5]})", {"scan 8"}},
      {R"({"t":"scan","seconds":9223372036854775807})", {"scan 9223372036854775807"}},
      // Between 2^63 and 2^64: still an integer, taken as the largest int64.
      {R"({"t":"scan","seconds":18446744073709551615})", {"scan 9223372036854775807"}},
      // Beyond 64 bits the parser gives a double: not an integer.
      {R"({"t":"scan","seconds":18446744073709551616})", {"scan 8"}},
      {R"({"t":"scan","seconds":-9223372036854775809})", {"scan 8"}},
      // Valid JSON numbers beyond any double, with exponents too long for the parser.
      {R"({"t":"scan","seconds":1e99999999999999999999})", {"scan 8"}},
      {R"({"t":"scan","seconds":-2.5E+99999999999999999999})", {"scan 8"}},
      {R"({"t":"scan","seconds":1e-99999999999999999999})", {"scan 8"}},
      {R"({"t":"scan","seconds":5,"x":[1e99999999999999999999]})", {"scan 5"}},
  });
}

TEST(CommandTable, LongExponentsAreShortenedOutsideStringsOnly) {
  runRows({
      // Text that looks like a number keeps every character.
      {R"({"t":"pair","addr":"1e99999999999999999999","x":1e99999999999999999999})",
       {"pair 1e99999999999999999999"}},
      {R"({"t":"pair","addr":"\"1e99999999999999999999","x":1E-99999999999999999999})",
       {"pair \"1e99999999999999999999"}},
      // A long exponent does not make malformed JSON valid.
      {R"({"t":"scan","seconds":1e99999999999999999999,})", {}},
  });
  EXPECT_EQ(shortenLongExponents(R"([1e0000000000000000000007,2e1234567])"),
            std::optional<std::string>("[1e0000000000000000000007,2e999999]"));
  EXPECT_EQ(shortenLongExponents(R"({"a":"1e12345678"})"), std::nullopt);
}

TEST(CommandTable, RequiredKeysMustBeTextsAndOptionalOnesHaveDefaults) {
  runRows({
      {R"({"t":"stop-scan","extra":1})", {"stop-scan"}},
      {R"({"t":"disconnect"})", {"disconnect"}},
      {R"({"t":"pair","addr":"a4-c1-38-0f-22-10"})", {"pair a4-c1-38-0f-22-10"}},
      {R"({"t":"pair"})", {}},
      {R"({"t":"pair","addr":42})", {}},
      {R"({"t":"connect","addr":"aa-bb","auto":true})", {"connect aa-bb true"}},
      {R"({"t":"connect","addr":"aa-bb","auto":false})", {"connect aa-bb false"}},
      {R"({"t":"connect","addr":"aa-bb"})", {"connect aa-bb false"}},
      {R"({"t":"connect","addr":"aa-bb","auto":"true"})", {"connect aa-bb false"}},
      {R"({"t":"connect","addr":"aa-bb","auto":1})", {"connect aa-bb false"}},
      {R"({"t":"connect","auto":true})", {}},
      {R"({"t":"connect","addr":null})", {}},
      {R"({"t":"send","b64":"QUJD"})", {"send QUJD"}},
      {R"({"t":"send","b64":""})", {"send "}},
      {R"({"t":"send"})", {}},
      {R"({"t":"send","b64":["QUJD"]})", {}},
      // Duplicate keys: the last one counts.
      {R"({"t":"pair","t":"disconnect"})", {"disconnect"}},
  });
}

TEST(CommandTable, AnIdIsATextOrAnIntegerThatJsonCarriesExactly) {
  runRows({
      {R"({"t":"disconnect","id":"a b"})", {"disconnect #a b"}},
      {R"({"t":"disconnect","id":""})", {"disconnect #"}},
      {R"({"t":"disconnect","id":7})", {"disconnect #7"}},
      {R"({"t":"disconnect","id":-9007199254740991})", {"disconnect #-9007199254740991"}},
      {R"({"t":"disconnect","id":9007199254740991})", {"disconnect #9007199254740991"}},
      // Beyond 2^53-1 a host's JSON may not carry it exactly: no id.
      {R"({"t":"disconnect","id":9007199254740992})", {"disconnect"}},
      {R"({"t":"disconnect","id":18446744073709551615})", {"disconnect"}},
      {R"({"t":"disconnect","id":1.0})", {"disconnect"}},
      {R"({"t":"disconnect","id":true})", {"disconnect"}},
      {R"({"t":"disconnect","id":null})", {"disconnect"}},
      {R"({"t":"disconnect","id":["x"]})", {"disconnect"}},
      {R"({"t":"scan","seconds":2,"id":"s"})", {"scan 2 #s"}},
  });
}

TEST(CommandTable, ACommandWithAnIdThatCannotBeTakenIsRejected) {
  runRows({
      {R"({"t":"Scan","id":"x"})",
       {"note: незнакомая команда: Scan",
        "rejected id=x code=unknown-command text=незнакомая команда: Scan"}},
      {R"({"t":"connect","auto":true,"id":3})",
       {"rejected id=3 code=missing-field text=нет текстового поля addr"}},
      {R"({"t":"send","b64":5,"id":4})",
       {"rejected id=4 code=missing-field text=нет текстового поля b64"}},
      // Without a usable id, as before: a note for an unknown name, else nothing.
      {R"({"t":"Scan","id":1.5})", {"note: незнакомая команда: Scan"}},
      {R"({"t":"connect","id":{}})", {}},
  });
}

TEST(CommandTable, UnknownNamesAreNotedExactly) {
  runRows({
      {R"({"t":"Scan"})", {"note: незнакомая команда: Scan"}},
      {R"({"t":"STOP-SCAN"})", {"note: незнакомая команда: STOP-SCAN"}},
      {R"({"t":"scan "})", {"note: незнакомая команда: scan "}},
      {R"({"t":""})", {"note: незнакомая команда: "}},
      {R"({"t":"опрос"})", {"note: незнакомая команда: опрос"}},
  });
}

TEST(CommandTable, LinesThatAreNotCommandsAreDroppedSilently) {
  // The command object and `arrays` nested arrays inside it.
  auto nested = [](int arrays) {
    return R"({"t":"scan","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  const std::string depth32 = nested(31);
  const std::string depth33 = nested(32);
  runRows({
      {"", {}},
      {"   ", {}},
      {"[1,2]", {}},
      {"42", {}},
      {R"("scan")", {}},
      {"null", {}},
      {R"({"type":"scan"})", {}},
      {R"({"t":5})", {}},
      {R"({"t":null})", {}},
      {R"({"t":["scan"]})", {}},
      {R"({"t":"scan",})", {}},
      {R"({"t":"scan"} // comment)", {}},
      {R"({"t":"scan"} x)", {}},
      {R"({"t":"sc)", {}},
      {"{\"t\":\"scan\"}{\"t\":\"scan\"}", {}},
      {"{\"t\":\"pair\",\"addr\":\"\xff\"}", {}},        // ill-formed UTF-8
      {R"({"t":"pair","addr":"\ud800"})", {}},           // lone surrogate
      {depth33, {}},                                     // nested 33 deep
      {depth32, {"scan 8"}},                             // 32 deep is allowed
      {"{\"t\":\"scan\",\"seconds\":3}\r", {"scan 3"}},  // CR is white space
  });
}

TEST(CommandTable, EveryLineStampsTheTimeEvenWhenDropped) {
  Harness h;
  const std::string lines[] = {"[1]", "not json", R"({"t":5})", R"({"t":"Scan"})",
                               R"({"t":"scan"})"};
  MonotonicTime t{std::chrono::nanoseconds{5'000}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    h.clock.t = t;
    h.handler.handle(line);
    EXPECT_EQ(h.lastCommandAt.get(), t);
    t += std::chrono::nanoseconds{7'000};
  }
}

TEST(CommandTable, TheBacklogCountsPostedLinesUntilTheyHaveRun) {
  Harness h;
  InputBacklog backlog(1 << 20, 100);
  CommandHandler handler(h.executor, h.dispatcher, h.sink, h.lastCommandAt, h.clock, &backlog);
  handler.handle(R"({"t":"scan"})");
  handler.handle("[not a command]");  // dropped at once: holds nothing
  handler.handle(R"({"t":"nope"})");
  handler.dropped("строка команды длиннее 5 байт пропущена");
  EXPECT_EQ(backlog.pendingLines(), 3u);
  EXPECT_EQ(backlog.pendingBytes(),
            InputBacklog::weightOf(12) + InputBacklog::weightOf(12) +
                InputBacklog::weightOf(
                    std::string_view("строка команды длиннее 5 байт пропущена").size()));
  h.executor.runUntilIdle();
  EXPECT_EQ(backlog.pendingLines(), 0u);
  EXPECT_EQ(backlog.pendingBytes(), 0u);
  EXPECT_EQ(h.target.calls, (std::vector<std::string>{"scan 8"}));
  EXPECT_EQ(h.sink.takeUntimed(),
            (std::vector<std::string>{"note: незнакомая команда: nope",
                                      "note: строка команды длиннее 5 байт пропущена"}));
}

// An executor whose next post fails for want of memory, once.
class FailingOncePost final : public Executor {
 public:
  explicit FailingOncePost(VirtualExecutor& inner) : inner_(inner) {}
  bool failNext = false;
  void post(Task task) override {
    if (std::exchange(failNext, false)) throw std::bad_alloc();
    inner_.post(std::move(task));
  }
  void postDelayed(Duration delay, Task task) override {
    inner_.postDelayed(delay, std::move(task));
  }
  TimePoint now() const override { return inner_.now(); }
  void holdMainThread(Duration d) override { inner_.holdMainThread(d); }

 private:
  VirtualExecutor& inner_;
};

// A line whose hand-off cannot be posted is dropped whole, with the note, and counts no
// more against the backlog; the lines after it go through.
TEST(CommandTable, ALineThatCannotBePostedIsDroppedWithTheNote) {
  Harness h;
  FailingOncePost executor(h.executor);
  InputBacklog backlog(1 << 20, 100);
  CommandHandler handler(executor, h.dispatcher, h.sink, h.lastCommandAt, h.clock, &backlog);
  executor.failNext = true;
  handler.handle(R"({"t":"scan"})");
  EXPECT_EQ(backlog.pendingLines(), 1u);  // the note in its place
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.target.calls.empty());
  EXPECT_EQ(h.sink.takeUntimed(),
            (std::vector<std::string>{"note: строка команды пропущена: не хватило памяти"}));
  handler.handle(R"({"t":"stop-scan"})");
  h.executor.runUntilIdle();
  EXPECT_EQ(h.target.calls, (std::vector<std::string>{"stop-scan"}));
  EXPECT_EQ(backlog.pendingLines(), 0u);
}

// With no memory left at all on the reader thread, a line and a dropped line are still
// given up without a fault: each is noted, in its place, with the next line that gets
// through.
TEST(CommandTable, LinesDroppedWithNoMemoryForTheirNotesAreNotedWithTheNextLine) {
  Harness h;
  std::size_t failures = 0;
  {
    testing::FailingAllocations noMemory;
    h.handler.dropped("строка команды длиннее 5 байт пропущена");
    h.handler.handle(R"({"t":"scan"})");
    failures = noMemory.failures();
  }
  EXPECT_GT(failures, 0u);
  h.executor.runUntilIdle();
  EXPECT_TRUE(h.target.calls.empty());
  EXPECT_TRUE(h.sink.takeUntimed().empty());
  EXPECT_EQ(
      h.run(R"({"t":"stop-scan"})"),
      (std::vector<std::string>{"stop-scan", "note: строка команды пропущена: не хватило памяти",
                                "note: строка команды пропущена: не хватило памяти"}));
}

// A command that runs out of memory while it is carried out (a `send` whose bytes do not
// fit) is answered, when it carries an id, with `rejected` out-of-memory, the note
// following as before; without an id only the note says so.
TEST(CommandTable, ACommandWithAnIdThatRunsOutOfMemoryIsAnswered) {
  struct OutOfMemory final : CommandDispatcher {
    using CommandDispatcher::dispatch;
    void dispatch(std::string_view, const boost::json::object&, DecodedPayload*) override {
      throw std::bad_alloc();
    }
  } dispatcher;
  Harness h;
  CommandHandler handler(h.executor, dispatcher, h.sink, h.lastCommandAt, h.clock);
  const std::string longId(300, 'x');
  const std::string answer = " code=out-of-memory text=команда пропущена: не хватило памяти";
  const std::string note = "note: команда send пропущена: не хватило памяти";
  const std::vector<Row> rows = {
      {R"({"t":"send","b64":"","id":7})", {"rejected id=7" + answer, note}},
      {R"({"t":"send","b64":"","id":"a"})", {"rejected id=a" + answer, note}},
      {R"({"t":"send","b64":"","id":")" + longId + "\"}", {"rejected id=" + longId + answer, note}},
      {R"({"t":"send","b64":"","id":"b"})", {"rejected id=b" + answer, note}},
      {R"({"t":"send","b64":"","id":-9007199254740991})",
       {"rejected id=-9007199254740991" + answer, note}},
      {R"({"t":"send","b64":""})", {note}},
      {R"({"t":"send","b64":"","id":1.5})", {note}},
      {R"({"t":"send","b64":"","id":9007199254740992})", {note}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    handler.handle(row.line);
    h.executor.runUntilIdle();
    EXPECT_EQ(h.sink.takeUntimed(), row.expected);
  }
}

TEST(CommandTable, CommandsRunOnTheExecutorInArrivalOrder) {
  Harness h;
  h.handler.handle(R"({"t":"scan","seconds":2})");
  h.handler.handle(R"({"t":"nope"})");
  h.handler.handle(R"({"t":"connect","addr":"aa"})");
  h.handler.handle(R"({"t":"disconnect"})");
  // Nothing runs on the reader's side of the handoff.
  EXPECT_TRUE(h.target.calls.empty());
  EXPECT_TRUE(h.sink.lines().empty());
  // Lines that arrive before the main thread gets to them share one posted task.
  EXPECT_EQ(h.executor.pendingCount(), 1u);
  h.executor.runUntilIdle();
  EXPECT_EQ(h.target.calls, (std::vector<std::string>{"scan 2", "connect aa false", "disconnect"}));
  EXPECT_EQ(h.sink.takeUntimed(), (std::vector<std::string>{"note: незнакомая команда: nope"}));

  // Once they have run, the next line is posted anew, behind work posted meanwhile.
  h.executor.post([&h] { h.target.calls.push_back("posted before"); });
  h.handler.handle(R"({"t":"stop-scan"})");
  h.handler.dropped("строка пропущена");
  EXPECT_EQ(h.executor.pendingCount(), 2u);
  h.executor.runUntilIdle();
  EXPECT_EQ(h.target.calls, (std::vector<std::string>{"scan 2", "connect aa false", "disconnect",
                                                      "posted before", "stop-scan"}));
  EXPECT_EQ(h.sink.takeUntimed(), (std::vector<std::string>{"note: строка пропущена"}));
}

// Short commands share memory pools that are replaced as lines go by, long ones have their
// own: every command still reads its own fields when it runs, whichever pool it was in.
TEST(CommandTable, CommandsKeepTheirTextsAcrossMemoryPools) {
  Harness h;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    // Lines of about 1 KiB, 3 KiB and 5 KiB: pooled, pooled, heap.
    const std::string addr = std::to_string(i) + std::string(1000 + (i % 3) * 2000, 'a' + i % 26);
    h.handler.handle(R"({"t":"connect","addr":")" + addr + R"("})");
    expected.push_back("connect " + addr + " false");
  }
  h.executor.runUntilIdle();
  EXPECT_EQ(h.target.calls, expected);
}

TEST(CommandTable, EachRowCallsItsBridgeOperation) {
  VirtualExecutor executor;
  testing::RecordingSink sink{executor};
  ChannelOpenFlag channelFlag;
  sim::SimStack stack(executor, sim::defaultWorld());
  const std::shared_ptr<Bridge> bridge = Bridge::create(executor, stack, sink, channelFlag);
  FakeClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  TableDispatcher<Bridge> dispatcher{bridgeCommands(), *bridge, sink};
  CommandHandler handler{executor, dispatcher, sink, lastCommandAt, clock};

  // A line that only the right operation, with the values read, writes within a minute.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"t":"scan","seconds":3})", "note: опрос эфира: запрошено 3 с"},
      {R"({"t":"pair","addr":"a4-c1-38-0f-22-10"})", "pair-result addr=a4-c1-38-0f-22-10 ok=true"},
      {R"({"t":"connect","addr":"a4-c1-38-0f-22-10","auto":true})",
       "connected addr=a4-c1-38-0f-22-10"},
  };
  for (const auto& [line, expected] : rows) {
    SCOPED_TRACE(line);
    handler.handle(line);
    executor.fastForwardBy(std::chrono::seconds(60));
    const std::vector<std::string> written = sink.takeUntimed();
    EXPECT_NE(std::find(written.begin(), written.end(), expected), written.end())
        << ::testing::PrintToString(written);
  }
}

TEST(CommandTable, TheFuzzDictionaryNamesEveryCommandAndKeyOnce) {
  EXPECT_EQ(commandDictionary(bridgeCommands()),
            "\"\\\"scan\\\"\"\n"
            "\"\\\"seconds\\\"\"\n"
            "\"\\\"stop-scan\\\"\"\n"
            "\"\\\"pair\\\"\"\n"
            "\"\\\"addr\\\"\"\n"
            "\"\\\"connect\\\"\"\n"
            "\"\\\"auto\\\"\"\n"
            "\"\\\"send\\\"\"\n"
            "\"\\\"b64\\\"\"\n"
            "\"\\\"disconnect\\\"\"\n"
            "\"\\\"status\\\"\"\n"
            "\"\\\"id\\\"\"\n");
}

}  // namespace
}  // namespace trelmo
