// The bridge as created, and the permission gate that scan and connect pass first.
#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace trelmo::testing {
namespace {

class BridgeObject : public BridgeScenario {};

TEST_F(BridgeObject, FreshBridgeHoldsInitialValuesAndTouchesNoBluetooth) {
  start(worldWith({robotPhone()}));

  const trelmo::BridgeState s = bridge->state();
  EXPECT_FALSE(s.hasInquiry);
  EXPECT_FALSE(s.hasPermissionPrompt);
  EXPECT_FALSE(s.hasPendingConnect);
  EXPECT_FALSE(s.channelOpened);
  EXPECT_FALSE(s.baseConnectStatus.has_value());
  EXPECT_FALSE(s.repairDone);
  EXPECT_FALSE(s.attemptAuto);
  EXPECT_FALSE(s.adapterWasOffDuringAttempt);
  EXPECT_EQ(s.closingChannels, 0u);
  EXPECT_FALSE(s.hasOpenAfterClose);
  EXPECT_FALSE(s.openRetried);
  EXPECT_EQ(s.sdpAttempt, 0);
  EXPECT_EQ(s.attemptEpoch, 0);
  EXPECT_FALSE(s.scanFinished);
  EXPECT_FALSE(s.hasChannel);
  EXPECT_FALSE(s.connectedAddress.has_value());
  EXPECT_FALSE(s.channelAddress.has_value());

  EXPECT_TRUE(stack->calls().empty());
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(executor.pendingCount(), 0u);
}

// Two refused connects per row: the system prompt is asked for at most once per process,
// and only while the user has not been asked.
TEST_F(BridgeObject, PermissionPromptIsRequestedOnceAndOnlyWhenUndetermined) {
  struct Row {
    int authorization;
    std::size_t prompts;
  };
  const std::vector<Row> rows = {
      {bt::kAuthorizationNotDetermined, 1},
      {bt::kAuthorizationRestricted, 0},
      {bt::kAuthorizationDenied, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("authorization " + std::to_string(row.authorization));
    sim::World world = worldWith({robotPhone()});
    world.adapter.authorization = row.authorization;
    Rig rig(world);

    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.bridge->connect(kPhone, ConnectOptions::byHost());
    rig.executor.runUntilIdle();

    EXPECT_EQ(rig.stack->callsStartingWith("requestPermission").size(), row.prompts);
    EXPECT_EQ(rig.bridge->state().hasPermissionPrompt, row.prompts > 0);
    EXPECT_TRUE(rig.stack->callsStartingWith("openConnection").empty());
    EXPECT_TRUE(rig.stack->callsStartingWith("performSDPQuery").empty());
  }
}

TEST_F(BridgeObject, GrantedPermissionOpensTheGateAndKeepsThePrompt) {
  sim::World world = worldWith({robotPhone()});
  world.adapter.authorization = bt::kAuthorizationNotDetermined;
  start(world);

  bridge->scan(1);
  settle();
  stack->setAuthorization(bt::kAuthorizationAllowed);
  bridge->scan(1);
  settle();

  EXPECT_EQ(sink.take(),
            (std::vector<std::string>{
                "  0.000 note: опрос эфира: запрошено 1 с",
                "  0.000 note: опрос эфира: отказ, состояние разрешения 0",
                "  0.000 error error=система ещё не спросила разрешение на Bluetooth — "
                "подтвердите его в появившемся окне и повторите поиск",
                "  0.000 scan-done",
                "  0.000 note: опрос эфира: запрошено 1 с",
                "  0.000 note: опрос эфира: начат",
                "  0.000 device addr=a4-c1-38-0f-22-10 name=Pixel 7 paired=true cod=5898764",
            }));
  EXPECT_TRUE(bridge->state().hasPermissionPrompt);
  EXPECT_EQ(stack->callsStartingWith("requestPermission").size(), 1u);
}

// A host attempt describes itself anew; the bridge's own re-connects continue it. The
// pairing repair's re-connect is one such: it keeps the host's auto flag and the epoch.
TEST_F(BridgeObject, HostConnectResetsAttemptFlagsAndBridgeReconnectKeepsThem) {
  sim::World world = worldWith({robotPhone()});
  world.adapter.poweredOn = false;
  start(world);

  bridge->connect(kPhone, ConnectOptions::byHost(true));
  settle();
  EXPECT_TRUE(bridge->state().adapterWasOffDuringAttempt);
  EXPECT_TRUE(bridge->state().attemptAuto);
  EXPECT_EQ(bridge->state().attemptEpoch, 1);

  // The bridge's own connect, with the adapter on again so that its gate cannot set the
  // flag anew: epoch, auto and the adapter flag stay; the run flags follow its arguments.
  stack->setPoweredOn(true);
  bridge->connect(kPhone, ConnectOptions::afterReset(/*repairing=*/true));
  settle();
  trelmo::BridgeState s = bridge->state();
  EXPECT_TRUE(s.adapterWasOffDuringAttempt);
  EXPECT_TRUE(s.attemptAuto);
  EXPECT_EQ(s.attemptEpoch, 1);
  EXPECT_TRUE(s.repairDone);
  EXPECT_TRUE(s.openRetried);

  bridge->connect(kPhone, ConnectOptions::byHost());
  settle();
  s = bridge->state();
  EXPECT_FALSE(s.adapterWasOffDuringAttempt);
  EXPECT_FALSE(s.attemptAuto);
  EXPECT_EQ(s.attemptEpoch, 2);
  EXPECT_FALSE(s.repairDone);
  EXPECT_FALSE(s.openRetried);
  EXPECT_EQ(s.connectedAddress, std::optional<std::string>(kPhone));
}

}  // namespace
}  // namespace trelmo::testing
