// The real main executor, lightly: ordering, delays and wake-up by a post. It runs on a
// thread of its own here, as run() never returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/main_executor.h"

namespace trelmo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A started executor, and a log of what its tasks did.
struct Running {
  std::unique_ptr<MainExecutor> owned = makeMainExecutor();
  MainExecutor& executor = *owned;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;

  // `beforeWaiting`: set as the loop's hook before it starts.
  explicit Running(std::function<void(Running&)> beforeWaiting = {}) {
    if (beforeWaiting) {
      EXPECT_TRUE(executor.setBeforeWaiting([this, beforeWaiting] { beforeWaiting(*this); }));
    }
    std::thread([&e = executor] { e.run(); }).detach();
  }
  Executor::Task record(std::string entry) {
    return [this, entry = std::move(entry)] {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(entry);
      changed.notify_all();
    };
  }
  // Waits, at most a few seconds, until `n` entries are logged.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 5s, [&] { return log.size() >= n; });
    return log;
  }
};

// A started executor that lives, with its thread, until the test binary exits. Kept
// reachable so that the leak checker does not count it.
Running* startExecutor(std::function<void(Running&)> beforeWaiting = {}) {
  static auto* const all = new std::vector<Running*>();
  all->push_back(new Running(std::move(beforeWaiting)));
  return all->back();
}

TEST(MainExecutor, RunsInDeadlineOrderWithTiesInPostingOrder) {
  // Held back by a first task so that everything is queued before anything runs.
  Running* r = startExecutor();
  std::mutex gate;
  gate.lock();
  r->executor.post([&gate] { std::lock_guard<std::mutex> wait(gate); });
  r->executor.postDelayed(30ms, r->record("late"));
  r->executor.post(r->record("first"));
  r->executor.postDelayed(10ms, r->record("soon"));
  r->executor.post(r->record("second"));
  r->executor.postDelayed(-5ms, r->record("negative delay counts as now"));
  gate.unlock();
  EXPECT_EQ(r->waitFor(5), (std::vector<std::string>{
                               "first", "second", "negative delay counts as now", "soon", "late"}));
}

TEST(MainExecutor, DelayedWorkWaitsForItsDelay) {
  Running* r = startExecutor();
  const auto start = SteadyClock::now();
  SteadyClock::time_point ranAt;
  r->executor.postDelayed(40ms, [&ranAt, r] {
    ranAt = SteadyClock::now();
    r->record("delayed")();
  });
  EXPECT_EQ(r->waitFor(1), (std::vector<std::string>{"delayed"}));
  EXPECT_GE(ranAt - start, 40ms);
}

TEST(MainExecutor, APostFromAnotherThreadWakesTheLoopSleepingTowardADeadline) {
  // The deadline is far beyond the wait below, so only the post's wake-up lets "posted"
  // run in time, however slowly the other thread starts.
  Running* r = startExecutor();
  r->executor.postDelayed(1h, r->record("an hour later"));
  std::thread([r] { r->executor.post(r->record("posted")); }).join();
  EXPECT_EQ(r->waitFor(1), (std::vector<std::string>{"posted"}));
}

TEST(MainExecutor, TheBeforeWaitingHookAlsoRunsBeforeAHold) {
  Running* r = startExecutor([](Running& self) { self.record("hook")(); });
  EXPECT_EQ(r->waitFor(1), (std::vector<std::string>{"hook"}));
  r->executor.post([r] {
    r->record("holding")();
    r->executor.holdMainThread(1ms);
    r->record("held")();
  });
  EXPECT_EQ(r->waitFor(5), (std::vector<std::string>{"hook", "holding", "hook", "held", "hook"}));
}

TEST(MainExecutor, HoldingTheMainThreadTakesRealTimeAndDefersDueWork) {
  Running* r = startExecutor();
  SteadyClock::duration held{};
  r->executor.post([&held, r] {
    r->executor.post(r->record("after the hold"));
    const auto before = r->executor.now();
    r->executor.holdMainThread(20ms);
    held = std::chrono::duration_cast<SteadyClock::duration>(r->executor.now() - before);
    r->record("held")();
  });
  EXPECT_EQ(r->waitFor(2), (std::vector<std::string>{"held", "after the hold"}));
  EXPECT_GE(held, 20ms);
}

// The hook runs whenever the loop is about to wait; work posted by the hook itself (or
// meanwhile) runs before the wait, and the hook runs again after it.
TEST(MainExecutor, TheBeforeWaitingHookRunsOnceTheQueueHasNothingDue) {
  std::atomic<int> hooks{0};
  Running* r = startExecutor([&hooks](Running& self) {
    if (++hooks == 2) self.executor.post(self.record("posted by the hook"));
    self.record("hook")();
  });
  EXPECT_EQ(r->waitFor(1), (std::vector<std::string>{"hook"}));
  r->executor.post([r] {
    r->record("a")();
    r->record("b")();
  });
  EXPECT_EQ(r->waitFor(6),
            (std::vector<std::string>{"hook", "a", "b", "hook", "posted by the hook", "hook"}));
  // Waiting for delayed work is waiting too. (Whether the hook also runs between the post
  // and the wait depends on where the loop was when the post came.)
  r->executor.postDelayed(20ms, r->record("delayed"));
  std::vector<std::string> log = r->waitFor(8);
  if (log.size() == 8 && log.back() == "delayed") log = r->waitFor(9);
  ASSERT_GE(log.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"delayed", "hook"}));
}

}  // namespace
}  // namespace trelmo
