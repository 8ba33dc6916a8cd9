#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace trelmo {
namespace {

// The executor's clock `ms` milliseconds after its start.
TimePoint at(int ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}

struct Posting {
  int dueMs;
  std::string name;
};

TEST(TimerQueueTest, RunsByDeadlineThenPostingOrder) {
  struct Case {
    std::vector<Posting> postings;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{0, "a"}, {0, "b"}, {0, "c"}}, {"a", "b", "c"}},
      {{{30, "late"}, {10, "early"}, {20, "mid"}}, {"early", "mid", "late"}},
      {{{10, "x1"}, {5, "y"}, {10, "x2"}, {10, "x3"}}, {"y", "x1", "x2", "x3"}},
      {{{10, "first"}, {0, "now"}, {10, "second"}}, {"now", "first", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.front());
    TimerQueue queue;
    std::vector<std::string> order;
    for (const Posting& p : c.postings) {
      queue.push(at(p.dueMs), [&order, name = p.name] { order.push_back(name); });
    }
    while (auto task = queue.popDue(at(1000))) task();
    EXPECT_EQ(order, c.expected);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(TimerQueueTest, WorkPostedForNowKeepsTheSameOrderAsDelayedWork) {
  // Random deadlines, each pushed as delayed or as work for now (which may go down from one
  // push to the next): the tasks come out by deadline, equal ones in pushing order, and the
  // answer of each push says whether it moved the wake-up, as with one heap alone.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    TimerQueue queue;
    std::vector<std::pair<int, int>> expected;  // (due, push number)
    constexpr int kNone = 1000;                 // no task pending
    int earliestDue = kNone;
    std::vector<int> order;
    const int pushes = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < pushes; ++i) {
      const int due = static_cast<int>(rng() % 8);
      auto task = [&order, i] { order.push_back(i); };
      const bool moved = (rng() % 2) ? queue.pushNow(at(due), task) : queue.push(at(due), task);
      EXPECT_EQ(moved, due < earliestDue);
      earliestDue = std::min(earliestDue, due);
      expected.emplace_back(due, i);
      // Now and then take out what is due so far, as an executor does.
      if (rng() % 5 == 0) {
        const int now = static_cast<int>(rng() % 8);
        std::sort(expected.begin(), expected.end());
        while (auto t = queue.popDue(at(now))) {
          t();
          ASSERT_FALSE(expected.empty());
          EXPECT_LE(expected.front().first, now);
          EXPECT_EQ(order.back(), expected.front().second);
          expected.erase(expected.begin());
        }
        EXPECT_TRUE(expected.empty() || expected.front().first > now);
        earliestDue = expected.empty() ? kNone : expected.front().first;
        EXPECT_EQ(queue.nextDeadline(),
                  expected.empty() ? std::nullopt : std::optional(at(expected.front().first)));
      }
    }
    std::sort(expected.begin(), expected.end());
    order.clear();
    while (auto t = queue.popDue(at(100))) t();
    ASSERT_EQ(order.size(), expected.size());
    for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], expected[k].second);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(TimerQueueTest, PushTellsWhenTheWakeUpMustMoveEarlier) {
  TimerQueue queue;
  struct Step {
    int dueMs;
    bool earliest;
  };
  const std::vector<Step> steps = {
      {100, true},   // the first task
      {200, false},  // later
      {100, false},  // equal: runs after the one already there, no earlier wake-up
      {50, true},    // strictly earlier
      {0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.dueMs);
    EXPECT_EQ(queue.push(at(s.dueMs), [] {}), s.earliest);
  }
  EXPECT_EQ(queue.nextDeadline(), at(0));
}

TEST(TimerQueueTest, HandsOutOnlyWorkThatIsDue) {
  TimerQueue queue;
  std::vector<int> ran;
  queue.push(at(20), [&] { ran.push_back(20); });
  queue.push(at(10), [&] { ran.push_back(10); });

  EXPECT_FALSE(queue.popDue(at(9)));
  while (auto task = queue.popDue(at(15))) task();
  EXPECT_EQ(ran, (std::vector<int>{10}));
  EXPECT_EQ(queue.nextDeadline(), at(20));

  while (auto task = queue.popDue(at(20))) task();
  EXPECT_EQ(ran, (std::vector<int>{10, 20}));
  EXPECT_EQ(queue.nextDeadline(), std::nullopt);
  EXPECT_FALSE(queue.popDue(at(1000)));
}

}  // namespace
}  // namespace trelmo
