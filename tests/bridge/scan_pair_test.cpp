// Scans (paired devices, inquiry results, the one scan-done per scan however it ends) and
// the pair request.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStranger = "00-1a-7d-da-71-13";
constexpr const char* kBlankName = "3c-22-fb-90-11-05";

// An inquiry that never ends by itself, so only stops and the deadline end it.
sim::World endlessInquiryWorld(std::vector<sim::DeviceSpec> devices = {}) {
  sim::World world = worldWith(std::move(devices));
  world.adapter.inquiryHonoursLength = false;
  world.adapter.reportsCompletionAfterStop = false;
  return world;
}

class Scan : public BridgeScenario {};

// The requested length reaches the note unclamped; the inquiry runs the clamped length L
// and the deadline falls at L + 3 s.
TEST_F(Scan, LengthIsClampedAndDeadlineFollowsIt) {
  struct Row {
    std::int64_t seconds;
    bool inquiryEndsItself;
    const char* scanDoneAt;
  };
  const std::vector<Row> rows = {
      {0, false, "  4.000 scan-done"},  {-5, false, "  4.000 scan-done"},
      {45, false, " 33.000 scan-done"}, {0, true, "  1.000 scan-done"},
      {45, true, " 30.000 scan-done"},  {8, false, " 11.000 scan-done"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("seconds " + std::to_string(row.seconds) +
                 (row.inquiryEndsItself ? ", inquiry ends itself" : ", endless inquiry"));
    sim::World world = endlessInquiryWorld();
    world.adapter.inquiryHonoursLength = row.inquiryEndsItself;
    Rig rig(world);

    rig.bridge->scan(row.seconds);
    rig.executor.fastForwardBy(60s);

    EXPECT_EQ(rig.sink.take(),
              (Lines{
                  "  0.000 note: опрос эфира: запрошено " + std::to_string(row.seconds) + " с",
                  "  0.000 note: опрос эфира: начат",
                  row.scanDoneAt,
              }));
    EXPECT_TRUE(rig.bridge->state().scanFinished);
  }
}

// Paired devices come from the stack's list inside the scan command, before the air
// answers, in range or not; an inquiry result is reported with its current paired flag
// every time it comes, also for a device already reported as paired.
TEST_F(Scan, PairedDevicesFirstThenInquiryResults) {
  sim::DeviceSpec phone = robotPhone();
  phone.foundAfterSeconds = 2.5;
  sim::DeviceSpec awayPhone = robotPhone(kOtherPhone);
  awayPhone.name = std::nullopt;
  sim::DeviceSpec stranger;
  stranger.address = kStranger;
  stranger.foundAfterSeconds = 1.0;  // no name, class of device 0
  sim::DeviceSpec blank;
  blank.address = kBlankName;
  blank.name = std::string();
  blank.classOfDevice = 0x1f00;
  blank.foundAfterSeconds = 1.5;
  start(worldWith({phone, awayPhone, stranger, blank}));

  bridge->scan(8);
  advance(20s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: опрос эфира: запрошено 8 с",
                "  0.000 note: опрос эфира: начат",
                "  0.000 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
                "  0.000 device addr=5c-8d-4e-11-90-2a name=5c-8d-4e-11-90-2a paired=true "
                "cod=5898764",
                "  1.000 device addr=00-1a-7d-da-71-13 name=00-1a-7d-da-71-13 paired=false",
                "  1.500 device addr=3c-22-fb-90-11-05 name= paired=false cod=7936",
                "  2.500 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
                // The completion at 8 s ends the scan; the deadline at 11 s finds it ended.
                "  8.000 scan-done",
            }));
}

// A phone found before its name is known is listed by its address, and reported again with
// its name when the inquiry learns it; a name learnt after the inquiry ended never comes.
TEST_F(Scan, DeviceIsReportedAgainWhenItsNameArrives) {
  sim::DeviceSpec phone = robotPhone();
  phone.paired = false;
  phone.foundAfterSeconds = 1.0;
  phone.nameAfterSeconds = 1.5;
  sim::DeviceSpec late = robotPhone(kOtherPhone);
  late.paired = false;
  late.foundAfterSeconds = 6.0;
  late.nameAfterSeconds = 3.0;  // at 9 s, after the 8-second inquiry
  start(worldWith({phone, late}));

  bridge->scan(8);
  advance(20s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: опрос эфира: запрошено 8 с",
                "  0.000 note: опрос эфира: начат",
                "  1.000 device addr=a4-c1-38-0f-22-10 name=a4-c1-38-0f-22-10 paired=false "
                "cod=5898764",
                "  2.500 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=false cod=5898764",
                "  6.000 device addr=5c-8d-4e-11-90-2a name=5c-8d-4e-11-90-2a paired=false "
                "cod=5898764",
                "  8.000 scan-done",
            }));

  // The name stays known: the next scan finds the phone with it at once.
  bridge->scan(2);
  advance(20s);
  const Lines again = sink.take();
  EXPECT_NE(std::find(again.begin(), again.end(),
                      " 21.000 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=false "
                      "cod=5898764"),
            again.end())
      << ::testing::PrintToString(again);
}

// Whichever comes first of the completion callback and the deadline reports the end; the
// other finds the scan ended. Here the deadline comes first and stops the inquiry, whose
// aborted completion follows.
TEST_F(Scan, DeadlineBeforeCompletionReportsOnce) {
  sim::World world = endlessInquiryWorld();
  world.adapter.reportsCompletionAfterStop = true;
  start(world);

  bridge->scan(2);
  advance(20s);

  EXPECT_EQ(sink.take(), (Lines{
                             "  0.000 note: опрос эфира: запрошено 2 с",
                             "  0.000 note: опрос эфира: начат",
                             "  5.000 scan-done",
                         }));
  EXPECT_EQ(stack->callsStartingWith("inquiry"), (Lines{"inquiry start", "inquiry stop"}));
  EXPECT_FALSE(bridge->state().hasInquiry);
}

// stop-scan says nothing itself; the end comes from the stopped inquiry's completion when
// the stack reports one, else from the deadline.
TEST_F(Scan, StopScanLeavesTheEndToCompletionOrDeadline) {
  struct Row {
    bool reportsCompletionAfterStop;
    const char* scanDoneAt;
  };
  for (const Row& row : {Row{true, "  2.000 scan-done"}, Row{false, " 11.000 scan-done"}}) {
    SCOPED_TRACE(row.reportsCompletionAfterStop ? "completion after stop" : "no completion");
    sim::World world = endlessInquiryWorld();
    world.adapter.reportsCompletionAfterStop = row.reportsCompletionAfterStop;
    Rig rig(world);

    rig.bridge->scan(8);
    rig.executor.fastForwardBy(2s);
    rig.bridge->stopScan();
    EXPECT_FALSE(rig.bridge->state().hasInquiry);
    EXPECT_FALSE(rig.bridge->state().scanFinished);
    rig.executor.fastForwardBy(20s);

    EXPECT_EQ(rig.sink.take(), (Lines{
                                   "  0.000 note: опрос эфира: запрошено 8 с",
                                   "  0.000 note: опрос эфира: начат",
                                   row.scanDoneAt,
                               }));
    EXPECT_EQ(rig.stack->callsStartingWith("inquiry"), (Lines{"inquiry start", "inquiry stop"}));
  }
}

TEST_F(Scan, StopScanWithoutScanDoesNothing) {
  start(worldWith({robotPhone()}));
  bridge->stopScan();
  advance(60s);
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(stack->calls().empty());
}

// The first scan's deadline is tied to no scan: 11 s after the first start it ends the
// second scan, stopping the second inquiry; the second deadline then finds nothing to do.
TEST_F(Scan, FirstDeadlineEndsASecondScan) {
  start(endlessInquiryWorld());

  bridge->scan(8);
  advance(2s);
  bridge->scan(8);
  advance(30s);

  EXPECT_EQ(sink.take(), (Lines{
                             "  0.000 note: опрос эфира: запрошено 8 с",
                             "  0.000 note: опрос эфира: начат",
                             "  2.000 note: опрос эфира: запрошено 8 с",
                             "  2.000 note: опрос эфира: начат",
                             " 11.000 scan-done",
                         }));
  EXPECT_EQ(stack->callsStartingWith("inquiry"),
            (Lines{"inquiry start", "inquiry stop", "inquiry start", "inquiry stop"}));
}

// A second scan stops the first inquiry, whose aborted completion follows at once: that
// completion is not the second scan's and ends nothing. The second scan ends when its own
// inquiry ends, is stopped by stop-scan, or is stopped by a deadline; a completion that
// arrives when no inquiry is stored (after stop-scan) still ends it.
TEST_F(Scan, CompletionOfAReplacedInquiryEndsNothing) {
  const std::string found =
      "  0.800 device addr=00-1a-7d-da-71-13 name=00-1a-7d-da-71-13 "
      "paired=false";
  struct Row {
    const char* name;
    bool inquiryEndsItself;
    std::optional<double> stopScanAt;
    Lines tail;  // after the two starts
  };
  const std::vector<Row> rows = {
      {"the second inquiry runs its 8 s", true, std::nullopt, {found, "  8.300 scan-done"}},
      {"the first deadline stops the second inquiry",
       false,
       std::nullopt,
       {found, " 11.100 scan-done"}},
      {"stop-scan stops the second inquiry", false, 2.0, {found, "  2.000 scan-done"}},
      {"stop-scan before the first completion arrives", false, 0.3, {"  0.300 scan-done"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceSpec stranger;
    stranger.address = kStranger;
    stranger.foundAfterSeconds = 0.5;
    sim::World world = worldWith({stranger});
    world.adapter.inquiryHonoursLength = row.inquiryEndsItself;
    world.adapter.reportsCompletionAfterStop = true;
    Rig rig(world);

    rig.executor.fastForwardBy(100ms);
    rig.bridge->scan(8);
    rig.executor.fastForwardBy(200ms);
    rig.bridge->scan(8);
    if (row.stopScanAt) {
      // At 0.3 s the first inquiry's completion is still queued when stop-scan runs.
      if (*row.stopScanAt > 0.3)
        rig.executor.fastForwardBy(
            std::chrono::duration_cast<Duration>(FractionalSeconds(*row.stopScanAt - 0.3)));
      rig.bridge->stopScan();
    }
    rig.executor.fastForwardBy(30s);

    EXPECT_TRUE(SameLines(rig.sink.take(), join({{
                                                     "  0.100 note: опрос эфира: запрошено 8 с",
                                                     "  0.100 note: опрос эфира: начат",
                                                     "  0.300 note: опрос эфира: запрошено 8 с",
                                                     "  0.300 note: опрос эфира: начат",
                                                 },
                                                 row.tail})));
    EXPECT_TRUE(rig.bridge->state().scanFinished);
  }
}

// A refused scan reports scan-done only when the latest scan has not ended yet (a new
// bridge counts as running); the permission prompt is made once.
TEST_F(Scan, RefusedPermissionReportsScanDoneOnlyForARunningScan) {
  const std::string undetermined =
      "  0.000 error error=система ещё не спросила разрешение на Bluetooth — подтвердите его в "
      "появившемся окне и повторите поиск";
  {
    SCOPED_TRACE("first scan ever, not determined, twice");
    sim::World world = endlessInquiryWorld();
    world.adapter.authorization = bt::kAuthorizationNotDetermined;
    Rig rig(world);
    rig.bridge->scan(8);
    rig.bridge->scan(8);
    rig.executor.fastForwardBy(30s);
    EXPECT_EQ(rig.sink.take(), (Lines{
                                   "  0.000 note: опрос эфира: запрошено 8 с",
                                   "  0.000 note: опрос эфира: отказ, состояние разрешения 0",
                                   undetermined,
                                   "  0.000 scan-done",
                                   "  0.000 note: опрос эфира: запрошено 8 с",
                                   "  0.000 note: опрос эфира: отказ, состояние разрешения 0",
                                   undetermined,
                               }));
    EXPECT_EQ(rig.stack->callsStartingWith("requestPermission").size(), 1u);
    EXPECT_TRUE(rig.stack->callsStartingWith("inquiry").empty());
  }
  {
    SCOPED_TRACE("denied after an ended scan");
    Rig rig(worldWith({}));
    rig.bridge->scan(1);
    rig.executor.fastForwardBy(2s);
    rig.stack->setAuthorization(bt::kAuthorizationDenied);
    rig.bridge->scan(8);
    rig.executor.fastForwardBy(30s);
    EXPECT_EQ(rig.sink.take(),
              (Lines{
                  "  0.000 note: опрос эфира: запрошено 1 с",
                  "  0.000 note: опрос эфира: начат",
                  "  1.000 scan-done",
                  "  2.000 note: опрос эфира: запрошено 8 с",
                  "  2.000 note: опрос эфира: отказ, состояние разрешения 2",
                  "  2.000 error error=системе запрещён доступ к Bluetooth: Системные настройки → "
                  "Конфиденциальность → Bluetooth",
              }));
    EXPECT_TRUE(rig.stack->callsStartingWith("requestPermission").empty());
  }
}

// A refusal while a scan runs ends that scan for the host but leaves its inquiry running.
TEST_F(Scan, RefusedPermissionLeavesRunningInquiryAlone) {
  sim::DeviceSpec phone = robotPhone();
  phone.paired = false;
  phone.foundAfterSeconds = 3.0;
  start(endlessInquiryWorld({phone}));

  bridge->scan(8);
  advance(1s);
  stack->setAuthorization(bt::kAuthorizationRestricted);
  bridge->scan(8);
  advance(5s);

  EXPECT_EQ(sink.take(),
            (Lines{
                "  0.000 note: опрос эфира: запрошено 8 с",
                "  0.000 note: опрос эфира: начат",
                "  1.000 note: опрос эфира: запрошено 8 с",
                "  1.000 note: опрос эфира: отказ, состояние разрешения 1",
                "  1.000 error error=системе запрещён доступ к Bluetooth: Системные настройки → "
                "Конфиденциальность → Bluetooth",
                "  1.000 scan-done",
                "  3.000 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=false cod=5898764",
            }));
  EXPECT_TRUE(bridge->state().hasInquiry);
  EXPECT_EQ(stack->callsStartingWith("inquiry"), (Lines{"inquiry start"}));
}

TEST_F(Scan, FailedInquiryStartReportsErrorThenScanDone) {
  struct Row {
    const char* name;
    bool canBeMade;
    bt::IOReturn startStatus;
  };
  for (const Row& row :
       {Row{"no inquiry object", false, 0}, Row{"start refused", true, -536870195}}) {
    SCOPED_TRACE(row.name);
    sim::World world = worldWith({robotPhone()});
    world.adapter.inquiryCanBeMade = row.canBeMade;
    world.adapter.inquiryStartStatus = row.startStatus;
    Rig rig(world);

    rig.bridge->scan(8);
    rig.executor.fastForwardBy(30s);

    // No paired devices and no deadline after a failed start.
    EXPECT_EQ(rig.sink.take(), (Lines{
                                   "  0.000 note: опрос эфира: запрошено 8 с",
                                   "  0.000 error error=не удалось начать опрос эфира",
                                   "  0.000 scan-done",
                               }));
    // A refused inquiry stays stored.
    EXPECT_EQ(rig.bridge->state().hasInquiry, row.canBeMade);
    EXPECT_EQ(rig.executor.pendingCount(), 0u);
  }
}

TEST_F(Scan, PairAnswersOkWithTheAddressEchoed) {
  sim::DeviceSpec stranger;
  stranger.address = kStranger;
  struct Row {
    const char* address;
    const char* note;
  };
  const char* const kAtChannelOpen =
      "сопряжение: на macOS происходит при открытии канала — подтверждение появится на телефоне";
  const std::vector<Row> rows = {
      {kPhone, "сопряжение: уже сопряжён"},
      {kStranger, kAtChannelOpen},
      {"not an address", kAtChannelOpen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Rig rig(worldWith({robotPhone(), stranger}));
    rig.bridge->pair(row.address);
    rig.executor.fastForwardBy(5s);
    EXPECT_EQ(rig.sink.take(),
              (Lines{
                  std::string("  0.000 note: ") + row.note,
                  std::string("  0.000 pair-result addr=") + row.address + " ok=true",
              }));
    EXPECT_TRUE(rig.stack->calls().empty());
  }
}

}  // namespace
}  // namespace trelmo::testing
