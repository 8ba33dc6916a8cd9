/*
 * Feeds the channel, inquiry and query relays with fake platform callbacks and checks what reaches
 * a recording bridge. A relay call queues its work, so the bridge sees nothing until the virtual
 * executor runs; tests use that gap to register, drop or reorder things first. On delivery the
 * relay looks its handle up in a table, which pairs a platform object with a keep and a way to
 * make its view. Two logs are compared: the bridge's lines show what was delivered, and the hooks'
 * events show when the keep detached and released its objects.
 */
#include "bluetooth/macos/callback_relay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/virtual_executor.h"
#include "recording_hooks.h"

namespace trelmo::macos {
namespace {

class FakeChannel final : public bt::RfcommChannel {
 public:
  void closeChannel() override { ++closeRequests; }
  std::uint16_t getMTU() const override { return 127; }
  bt::IOReturn writeSync(const std::uint8_t*, std::uint16_t) override { return bt::kSuccess; }
  // Lets the late-open test prove that a close made through the delivered view reaches this
  // object.
  int closeRequests = 0;
};

class FakeInquiry final : public bt::DeviceInquiry {
 public:
  void setInquiryLength(std::uint8_t) override {}
  void setUpdateNewDeviceNames(bool) override {}
  bt::IOReturn start() override { return bt::kSuccess; }
  void stop() override {}
};

// Records every callback as one line, and the objects it was given.
class Recorder final : public bt::RfcommChannelDelegate,
                       public bt::InquiryDelegate,
                       public bt::SdpQueryTarget {
 public:
  void rfcommChannelOpenComplete(const std::shared_ptr<bt::RfcommChannel>& channel,
                                 bt::IOReturn status) override {
    lines.push_back("open " + std::to_string(status));
    channels.push_back(channel);
  }
  void rfcommChannelData(const std::shared_ptr<bt::RfcommChannel>& channel, const void* data,
                         std::int64_t length) override {
    // The payload has no terminator, so exactly length bytes are taken: 'h', 'i' with length 2
    // gives "data hi 2". A null pointer is never read, and its length is still logged, as in "data
    // <null> 5".
    std::string bytes = data ? std::string(static_cast<const char*>(data), length) : "<null>";
    lines.push_back("data " + bytes + " " + std::to_string(length));
    channels.push_back(channel);
  }
  void rfcommChannelClosed(const std::shared_ptr<bt::RfcommChannel>& channel) override {
    lines.push_back("closed");
    channels.push_back(channel);
  }
  void deviceInquiryDeviceFound(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                const std::shared_ptr<bt::Device>& device) override {
    lines.push_back(std::string("found") + (device ? "" : " <no device>"));
    inquiries.push_back(inquiry);
  }
  void deviceInquiryDeviceNameUpdated(const std::shared_ptr<bt::DeviceInquiry>& inquiry,
                                      const std::shared_ptr<bt::Device>& device,
                                      std::uint32_t devicesRemaining) override {
    lines.push_back("name " + std::to_string(devicesRemaining) + (device ? "" : " <no device>"));
    inquiries.push_back(inquiry);
  }
  void deviceInquiryComplete(const std::shared_ptr<bt::DeviceInquiry>& inquiry, bt::IOReturn error,
                             bool aborted) override {
    lines.push_back("complete " + std::to_string(error) + (aborted ? " aborted" : ""));
    inquiries.push_back(inquiry);
  }
  void sdpQueryComplete(const std::shared_ptr<bt::Device>& device, bt::IOReturn status) override {
    lines.push_back(std::string("sdp ") + std::to_string(status) + (device ? "" : " <no device>"));
  }

  std::vector<std::string> lines;
  // Strong references, so a view outlives its callback and can be compared by identity after the
  // run. Null channels are stored too, which keeps index i matched to the i-th channel callback.
  std::vector<std::shared_ptr<bt::RfcommChannel>> channels;
  std::vector<std::shared_ptr<bt::DeviceInquiry>> inquiries;
};

using Lines = std::vector<std::string>;

// What ending the keep of a channel or an inquiry records.
Lines endedKeep(const std::string& object) {
  // The order is part of the check: the delegate is detached while the trampoline still exists,
  // and the object that was detached goes last. The trampoline has to be registered with the hooks
  // under exactly this name, or its line would end in "?".
  return {"detach " + object, "release trampoline", "release " + object};
}

class ChannelRelayTest : public ::testing::Test {
 protected:
  // Before the table, which ends its keeps through them.
  RecordingHooks hooks;
  // Their addresses serve as the handles, so the two must be separate objects.
  FakeObject os, trampoline;
  VirtualExecutor executor;
  std::shared_ptr<ChannelTable> channels = std::make_shared<ChannelTable>();
  std::shared_ptr<Recorder> bridge = std::make_shared<Recorder>();
  // Members are initialised in declaration order, so the relay has to follow the executor, table
  // and bridge it is built from.
  ChannelRelay relay{executor, channels, bridge};
  // Counts factory runs, which tells a reused view (still 1) from one made again after its last
  // holder let go (2).
  int viewsMade = 0;

  // Registers `os` as the stack does once the request has returned it.
  std::shared_ptr<bt::RfcommChannel> registerChannel() {
    auto keep = DelegateKeep::detachable(hooks, hooks.named(os, "channel"),
                                         hooks.named(trampoline, "trampoline"));
    channels->add(&os, std::move(keep), [this] {
      ++viewsMade;
      return std::make_shared<FakeChannel>();
    });
    // The table does not keep the view alive by itself. While the caller holds this result, later
    // lookups return the same object; once it is dropped, the next lookup runs the factory again.
    return channels->viewFor(&os);
  }
};

// The handle is unknown when the callback arrives and known by the time it is delivered, so this
// passes only if the lookup waits for the queued task.
TEST_F(ChannelRelayTest, OpenCompletingInsideTheRequestArrivesAfterItWithTheReturnedChannel) {
  relay.openComplete(&os, 0);  // the platform calls back before the request returns
  EXPECT_TRUE(bridge->lines.empty());
  auto returned = registerChannel();

  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"open 0"}));
  ASSERT_EQ(bridge->channels.size(), 1u);
  EXPECT_EQ(bridge->channels[0], returned);  // the very object, so identity checks hold
}

TEST_F(ChannelRelayTest, CallbacksKeepTheirOrderAndTheChannelIsForgottenOnlyAfterClosed) {
  auto returned = registerChannel();
  relay.openComplete(&os, 0);
  std::uint8_t buffer[] = {'h', 'i'};
  // The bytes have to be copied during this call: the log must read "hi", although the buffer
  // holds "Xi" by the time the executor runs.
  relay.data(&os, buffer, sizeof buffer);
  buffer[0] = 'X';  // the platform reuses its buffer once the callback returns
  relay.closed(&os);
  relay.data(&os, buffer, sizeof buffer);  // nothing may come after closed
  // Closing must not end the keep inside the platform's own callback; that waits for the queued
  // task, after the bridge has been told.
  EXPECT_TRUE(hooks.events.empty());

  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"open 0", "data hi 2", "closed"}));
  for (const auto& channel : bridge->channels) EXPECT_EQ(channel, returned);
  EXPECT_EQ(hooks.events, endedKeep("channel"));
  EXPECT_FALSE(channels->contains(&os));
}

TEST_F(ChannelRelayTest, LateOpenOfAChannelTheBridgeDroppedStillArrivesSoItCanBeClosed) {
  // Only the view dies here. The table entry and its keep stay, which is why the open can still be
  // matched and given a second view.
  registerChannel().reset();  // e.g. the open timed out and the bridge let the channel go
  relay.openComplete(&os, 0);

  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"open 0"}));
  ASSERT_EQ(bridge->channels.size(), 1u);
  ASSERT_NE(bridge->channels[0], nullptr);
  EXPECT_EQ(viewsMade, 2);
  bridge->channels[0]->closeChannel();
  // The cast relies on the factory making nothing but FakeChannel.
  EXPECT_EQ(static_cast<FakeChannel&>(*bridge->channels[0]).closeRequests, 1);
  EXPECT_TRUE(hooks.events.empty());  // still open on the platform: its closed callback may come
}

// A null handle is delivered with a null channel, unlike a non-null handle that the table does not
// know, which is dropped. Here data is callback 0 and has a view, while open and closed are 1 and
// 2 and have none.
TEST_F(ChannelRelayTest, ArgumentsThePlatformLeftOutArePassedOnAsAbsent) {
  registerChannel();
  relay.data(&os, nullptr, 5);
  relay.openComplete(nullptr, -536870212);
  relay.closed(nullptr);

  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"data <null> 5", "open -536870212", "closed"}));
  EXPECT_NE(bridge->channels[0], nullptr);
  EXPECT_EQ(bridge->channels[1], nullptr);
  EXPECT_EQ(bridge->channels[2], nullptr);
  EXPECT_TRUE(hooks.events.empty());  // a close naming no channel closes none of ours
}

TEST_F(ChannelRelayTest, CallbacksThatCannotBeDeliveredAreDropped) {
  struct Case {
    const char* what;
    bool dropBridge;
    bool dropTable;
    bool unknownChannel;
  };
  const std::vector<Case> cases = {
      {"the bridge has gone", true, false, false},
      {"the stack has gone", false, true, false},
      {"the channel is not one of ours", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These locals hide the fixture's members so that each case starts with empty logs. The hooks
    // come before the table because a keep ended by the table's destruction still calls them.
    RecordingHooks hooks;
    FakeObject ours, stranger, trampoline;
    VirtualExecutor ex;
    auto table = std::make_shared<ChannelTable>();
    auto recorder = std::make_shared<Recorder>();
    ChannelRelay r(ex, table, recorder);
    table->add(&ours,
               DelegateKeep::detachable(hooks, hooks.named(ours, "channel"),
                                        hooks.named(trampoline, "trampoline")),
               [] { return std::make_shared<FakeChannel>(); });
    const Handle named = c.unknownChannel ? &stranger : &ours;
    r.openComplete(named, 0);
    r.data(named, "x", 1);
    r.closed(named);
    // A weak pointer, so the test itself does not keep the recorder alive. Its expiry shows that
    // the relay and its finished tasks hold no strong reference either.
    std::weak_ptr<Recorder> watch = recorder;
    // Dropped after the callbacks are queued but before they run, so each task has to cope with an
    // owner that vanished in between.
    if (c.dropTable) table.reset();
    if (c.dropBridge) recorder.reset();

    ex.runUntilIdle();

    EXPECT_EQ(ex.pendingCount(), 0u);
    EXPECT_EQ(watch.expired(), c.dropBridge);
    if (auto alive = watch.lock()) {
      EXPECT_TRUE(alive->lines.empty());
    }
    // The platform objects go with the stack or after the close; a stranger's close keeps ours.
    EXPECT_EQ(hooks.events, c.unknownChannel ? Lines{} : endedKeep("channel"));
  }
}

TEST(InquiryRelayTest, CompletionOfAStoppedInquiryTheBridgeLetGoStillEndsTheScan) {
  RecordingHooks hooks;
  FakeObject os, trampoline;
  VirtualExecutor executor;
  auto inquiries = std::make_shared<InquiryTable>();
  auto bridge = std::make_shared<Recorder>();
  InquiryRelay relay(executor, inquiries, bridge);
  inquiries->add(&os,
                 DelegateKeep::detachable(hooks, hooks.named(os, "inquiry"),
                                          hooks.named(trampoline, "trampoline")),
                 [] { return std::make_shared<FakeInquiry>(); });
  auto held = inquiries->viewFor(&os);

  // The device comes from a function. One that returns null and an empty one, as in the next call,
  // must both be reported as "<no device>".
  relay.deviceFound(&os, [] { return std::shared_ptr<bt::Device>(); });
  relay.deviceFound(&os, {});
  relay.deviceNameUpdated(&os, {}, 1);
  executor.runUntilIdle();
  // Two found callbacks and one name update; the log is not cleared, so the second run adds to
  // these.
  ASSERT_EQ(bridge->inquiries.size(), 3u);
  EXPECT_EQ(bridge->inquiries[0], held);
  EXPECT_EQ(bridge->inquiries[2], held);

  held.reset();  // stop-scan: the bridge drops its inquiry, the platform may still report
  relay.deviceNameUpdated(&os, {}, 0);
  relay.complete(&os, 0, true);
  relay.complete(&os, 0, false);  // a second completion is not the platform's to send
  relay.deviceNameUpdated(&os, {}, 0);  // nor is anything after the completion
  executor.runUntilIdle();

  // The first three lines come from the first run. Of the four later calls only two arrive,
  // because the first completion ends the table entry and the calls after it find nothing. Index 4
  // below is that completion, delivered with a view although the bridge had let its own go.
  EXPECT_EQ(bridge->lines, (Lines{"found <no device>", "found <no device>", "name 1 <no device>",
                                  "name 0 <no device>", "complete 0 aborted"}));
  EXPECT_NE(bridge->inquiries[4], nullptr);
  EXPECT_EQ(hooks.events, endedKeep("inquiry"));
}

// A query is keyed by its target rather than by a platform object, and that target cannot be
// detached. It may therefore be released only once the platform can no longer call it, which is
// what these tests pin down.
class QueryRelayTest : public ::testing::Test {
 protected:
  RecordingHooks hooks;
  FakeObject trampoline;
  VirtualExecutor executor;
  std::shared_ptr<QueryTable> queries = std::make_shared<QueryTable>();
  std::shared_ptr<Recorder> bridge = std::make_shared<Recorder>();
  // The target's handle is fixed at construction, so an answer does not have to name it.
  QueryRelay relay{executor, queries, &trampoline, bridge};

  // Registers the query's target as the stack does before it starts the query.
  void startQuery() {
    queries->add(&trampoline, DelegateKeep::undetachable(hooks, hooks.named(trampoline, "target")),
                 {});
  }
};

TEST_F(QueryRelayTest, AnswerIsDeliveredOnceThenTheTargetIsLetGo) {
  startQuery();
  relay.complete({}, -536870185);
  // Only the first answer counts: the log below holds its status and no line for 0.
  relay.complete({}, 0);
  EXPECT_TRUE(bridge->lines.empty());
  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"sdp -536870185 <no device>"}));
  EXPECT_EQ(hooks.events, (Lines{"release target"}));
}

TEST_F(QueryRelayTest, TargetThatHasGoneIsNotCalledButTheQueryIsStillLetGo) {
  startQuery();
  // Watches the bridge without owning it, so the reset below really destroys it before delivery.
  std::weak_ptr<Recorder> watch = bridge;
  relay.complete({}, 0);
  bridge.reset();
  executor.runUntilIdle();

  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hooks.events, (Lines{"release target"}));
}

TEST_F(QueryRelayTest, QueryThatDidNotStartLetsItsTargetGoAtOnce) {
  startQuery();
  queries->forgetUnstarted(&trampoline);
  // Checked without running the executor: with no answer pending, the release happens inside
  // forgetUnstarted.
  EXPECT_EQ(hooks.take(), (Lines{"release target"}));
  EXPECT_FALSE(queries->contains(&trampoline));
}

TEST_F(QueryRelayTest, AnswerGivenInsideARefusedStartIsStillDelivered) {
  startQuery();
  relay.complete({}, -536870212);  // the platform answered before its start call returned
  // With an answer already queued this must leave the entry alone, since releasing the target now
  // would lose the delivery. The queued task releases it afterwards.
  queries->forgetUnstarted(&trampoline);
  EXPECT_TRUE(hooks.events.empty());
  executor.runUntilIdle();

  EXPECT_EQ(bridge->lines, (Lines{"sdp -536870212 <no device>"}));
  EXPECT_EQ(hooks.events, (Lines{"release target"}));
}

TEST_F(QueryRelayTest, StackGoingAfterTheAnswerLetsTheTargetGoAndDeliversNothing) {
  startQuery();
  relay.complete({}, 0);  // the answer is in: the platform calls this target no more
  // The order of complete and this reset decides the outcome. Answered first, the target is
  // released; in the next test the table goes first and the target stays unreleased.
  queries.reset();
  executor.runUntilIdle();

  EXPECT_TRUE(bridge->lines.empty());
  EXPECT_EQ(hooks.events, (Lines{"release target"}));
}

TEST_F(QueryRelayTest, StackGoingBeforeTheAnswerParksTheTargetAndTheLateAnswerIsDropped) {
  startQuery();
  queries.reset();
  EXPECT_TRUE(hooks.events.empty());  // parked: the platform may still call it
  relay.complete({}, 0);
  executor.runUntilIdle();

  EXPECT_TRUE(bridge->lines.empty());
  EXPECT_TRUE(hooks.events.empty());
}

}  // namespace
}  // namespace trelmo::macos
