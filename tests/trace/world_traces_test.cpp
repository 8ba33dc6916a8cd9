// Every world in worlds/ gives a well-formed trace of a host connect, and tracing changes
// nothing that the host sees.
#include <gtest/gtest.h>

#include <map>

#include "support/world_files.h"
#include "trace_rig.h"

namespace trelmo::testing {
namespace {

using namespace std::chrono_literals;

// A host session: connect to the world's first device (an unknown address when it has
// none), wait out every recovery, send a few bytes, disconnect.
template <typename Run>
void session(const sim::World& world, Run&& run) {
  const std::string address =
      world.devices.empty() ? std::string("00-00-00-00-00-01") : world.devices.front().address;
  run(address);
}

TEST(WorldTraces, EveryWorldGivesAWellFormedTraceAndTheHostSeesTheSame) {
  const auto files = worldFiles(TRELMO_WORLDS);
  ASSERT_GE(files.size(), 10u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    sim::WorldLoad load = sim::loadWorldFile(file.string());
    ASSERT_TRUE(load.world) << load.error;

    TracedRig traced(*load.world);
    PlainRig plain(*load.world);
    session(*load.world, [&](const std::string& address) {
      traced.commands->connect(address, false);
      plain.bridge->connect(address, ConnectOptions::byHost());
      traced.executor.fastForwardBy(120s);
      plain.executor.fastForwardBy(120s);
      traced.commands->send("aGVsbG8=");
      plain.bridge->send("aGVsbG8=");
      traced.executor.fastForwardBy(1s);
      plain.executor.fastForwardBy(1s);
      traced.commands->disconnect();
      plain.bridge->disconnect();
      traced.executor.fastForwardBy(30s);
      plain.executor.fastForwardBy(30s);
    });

    // The host's view, times included, is the same with the decorators in between.
    EXPECT_EQ(traced.inner.lines(), plain.sink.lines());

    // Every line is one JSON object with a kind and a time; the connect began epoch 1;
    // every delayed block scheduled has run or been dropped by now.
    const auto records = traced.records();
    ASSERT_FALSE(records.empty());
    std::map<std::int64_t, int> open;
    bool epoch = false, call = false;
    for (const auto& r : records) {
      ASSERT_TRUE(r.at("k").is_string());
      ASSERT_TRUE(r.at("ms").is_number());
      epoch = epoch || (r.at("k") == "epoch" && r.at("ep") == 1);
      call = call || r.at("k") == "call";
      if (r.at("k") == "timer") {
        const std::int64_t id = r.at("id").as_int64();
        open[id] += r.at("ev") == "scheduled" ? 1 : -1;
      }
    }
    EXPECT_TRUE(epoch);
    EXPECT_TRUE(call);
    for (const auto& [id, count] : open) EXPECT_EQ(count, 0) << "timer " << id;
  }
}

}  // namespace
}  // namespace trelmo::testing
