// Back-pressure: the reader waits while the unhandled input is at either bound.
#include "host_link/input_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace trelmo {
namespace {

using namespace std::chrono_literals;

// A reader thread that waits for room once.
struct Reader {
  std::atomic<bool> through{false};
  std::thread thread;
  explicit Reader(InputBacklog& backlog)
      : thread([this, &backlog] {
          backlog.waitForRoom();
          through = true;
        }) {}
  // Waits for the reader to get through (the test's own time limit bounds it).
  bool finish() {
    if (thread.joinable()) thread.join();
    return through;
  }
  ~Reader() { finish(); }
};

TEST(InputBacklog, TheReaderWaitsAtTheLineBoundUntilHalfTheLinesAreHandled) {
  InputBacklog backlog(1 << 20, 4);
  for (int i = 0; i < 4; ++i) {
    backlog.waitForRoom();  // room until the bound is reached
    backlog.added(InputBacklog::weightOf(10));
  }
  Reader reader(backlog);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader.through) << "the reader went on with 4 lines unhandled";
  backlog.handled(InputBacklog::weightOf(10));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader.through) << "the reader was woken for one handled line of four";
  backlog.handled(InputBacklog::weightOf(10));
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(backlog.pendingLines(), 2u);
}

TEST(InputBacklog, OneLongLineMayPassTheByteBoundAndTheNextWaits) {
  InputBacklog backlog(1000, 100);
  backlog.waitForRoom();
  backlog.added(InputBacklog::weightOf(5000));  // one line larger than the whole bound
  Reader reader(backlog);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reader.through);
  backlog.handled(InputBacklog::weightOf(5000));
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(backlog.pendingBytes(), 0u);
}

}  // namespace
}  // namespace trelmo
