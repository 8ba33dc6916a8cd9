#include "bluetooth/macos/delegate_keep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bluetooth/macos/live_objects.h"
#include "recording_hooks.h"

namespace trelmo::macos {
namespace {

using Lines = std::vector<std::string>;

// A copy would end the same references twice, and a copied temporary would detach a
// delegate still in use: neither may compile.
static_assert(!std::is_copy_constructible_v<DelegateKeep>);
static_assert(!std::is_copy_assignable_v<DelegateKeep>);
static_assert(std::is_nothrow_move_constructible_v<DelegateKeep>);
static_assert(!std::is_copy_constructible_v<LiveObjects<int>>);

struct View {
  int serial = 0;
};

class DelegateKeepTest : public ::testing::Test {
 protected:
  RecordingHooks hooks;
  FakeObject channelObject, trampolineObject, laterTrampolineObject, inquiryObject;
  Handle channel = hooks.named(channelObject, "channel");
  Handle trampoline = hooks.named(trampolineObject, "trampoline");
  Handle laterTrampoline = hooks.named(laterTrampolineObject, "later trampoline");
  Handle inquiry = hooks.named(inquiryObject, "inquiry");
};

TEST_F(DelegateKeepTest, EndingDetachesTheDelegateBeforeLettingAnythingGo) {
  {
    auto keep = DelegateKeep::detachable(hooks, channel, trampoline);
    EXPECT_TRUE(hooks.events.empty());  // making a keep ends nothing
  }
  EXPECT_EQ(hooks.take(), (Lines{"detach channel", "release trampoline", "release channel"}));
}

TEST_F(DelegateKeepTest, MovedKeepEndsOnceWhereverItWent) {
  auto first = DelegateKeep::detachable(hooks, channel, trampoline);
  DelegateKeep moved(std::move(first));
  first.end();  // a moved-from keep holds nothing
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(hooks.events.empty());

  // Held through a shared pointer built from a temporary, as the stack does.
  auto shared = std::make_shared<DelegateKeep>(std::move(moved));
  EXPECT_TRUE(hooks.events.empty());
  shared.reset();
  EXPECT_EQ(hooks.take(), (Lines{"detach channel", "release trampoline", "release channel"}));
}

TEST_F(DelegateKeepTest, MoveAssignmentEndsTheKeepItReplaces) {
  auto kept = DelegateKeep::detachable(hooks, inquiry, trampoline);
  kept = DelegateKeep::detachable(hooks, channel, laterTrampoline);
  EXPECT_EQ(hooks.take(), (Lines{"detach inquiry", "release trampoline", "release inquiry"}));
  kept.end();
  EXPECT_EQ(hooks.take(), (Lines{"detach channel", "release later trampoline", "release channel"}));
}

TEST_F(DelegateKeepTest, UndetachableTargetIsLetGoOnlyOnceSettled) {
  struct Case {
    const char* what;
    bool settled;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"answered, or never started", true, {"release trampoline"}},
      // Still callable and impossible to detach: kept for the rest of the process.
      {"still outstanding", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto keep = DelegateKeep::undetachable(hooks, trampoline);
      if (c.settled) keep.settle();
    }
    EXPECT_EQ(hooks.take(), c.expected);
  }
}

TEST_F(DelegateKeepTest, ChannelHandedBackAgainKeepsItsDelegateAttachedAndItsView) {
  LiveObjects<View> table;
  int made = 0;
  auto factory = [&made] { return std::make_shared<View>(View{++made}); };
  // The platform returns a channel that already exists, each time with a reference of its own.
  table.add(channel, DelegateKeep::detachable(hooks, channel, trampoline), factory);
  auto view = table.viewFor(channel);
  table.add(channel, DelegateKeep::detachable(hooks, channel, laterTrampoline), factory);

  EXPECT_TRUE(hooks.events.empty());  // nothing detached: the channel still calls a delegate
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.viewFor(channel), view);  // identity survives the second request

  table.forget(channel);
  EXPECT_EQ(hooks.take(), (Lines{"detach channel", "release later trampoline", "release channel",
                                 "release trampoline", "release channel"}));
  EXPECT_FALSE(table.contains(channel));
  table.forget(channel);  // forgetting twice ends nothing twice
  EXPECT_TRUE(hooks.events.empty());
}

TEST_F(DelegateKeepTest, TableGoingAwayEndsEveryKeepItHolds) {
  auto table = std::make_unique<LiveObjects<View>>();
  table->add(channel, DelegateKeep::detachable(hooks, channel, trampoline), {});
  table->add(trampoline, DelegateKeep::undetachable(hooks, laterTrampoline), {});
  table.reset();
  // The outstanding query target is parked; the channel is detached and let go.
  EXPECT_EQ(hooks.take(), (Lines{"detach channel", "release trampoline", "release channel"}));
}

// Ending a keep runs platform code, which may look at the table again.
class ReentrantHooks final : public PlatformHooks {
 public:
  LiveObjects<View>* table = nullptr;
  std::vector<bool> stillListed;
  void release(Handle) override {}
  void detachDelegate(Handle object) override { stillListed.push_back(table->contains(object)); }
};

TEST(LiveObjectsTest, ForgottenObjectIsNoLongerListedWhenItsDelegateIsDetached) {
  ReentrantHooks hooks;
  LiveObjects<View> table;
  hooks.table = &table;
  FakeObject object;
  table.add(&object, DelegateKeep::detachable(hooks, &object, nullptr), {});
  table.forget(&object);
  EXPECT_EQ(hooks.stillListed, std::vector<bool>{false});
}

}  // namespace
}  // namespace trelmo::macos
