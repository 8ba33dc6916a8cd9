// A whole bridge in memory: the bridge on virtual time, the simulated stack playing a
// world built in the test, and a sink that records every event and note with its time.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bridge/bridge.h"
#include "support/recording_sink.h"

namespace trelmo::testing {

inline constexpr const char* kPhone = "a4-c1-38-0f-22-10";
inline constexpr const char* kOtherPhone = "5c-8d-4e-11-90-2a";

// A paired phone whose robot app offers "VELTORA" on RFCOMM channel 3 and echoes.
inline sim::DeviceSpec robotPhone(std::string address = kPhone) {
  sim::DeviceSpec d;
  d.address = std::move(address);
  d.name = "Pixel 7";
  d.classOfDevice = 0x5a020c;
  d.paired = true;
  sim::QuerySpec answer;
  answer.records = {
      sim::RecordSpec{std::string("OBEX Object Push"), 12, false},
      sim::RecordSpec{std::string("VELTORA"), 3, true},
  };
  d.queries = {answer};
  return d;
}

// The notes of the robot phone's answer at `at`, ending with the choice of channel 3.
inline std::vector<std::string> robotAnswerNotes(const std::string& at) {
  return {
      at + " note: соединение: служб у телефона 2",
      at + " note: соединение: служба «OBEX Object Push» на канале 12, класс SPP 0x1101: false",
      at + " note: соединение: служба «VELTORA» на канале 3, класс SPP 0x1101: true",
      at + " note: соединение: канал SPP 3 получен опросом",
  };
}

inline sim::World worldWith(std::vector<sim::DeviceSpec> devices) {
  sim::World w;
  w.devices = std::move(devices);
  return w;
}

using Lines = std::vector<std::string>;

// Compares recorded lines as one value and shows both sides as readable text.
inline ::testing::AssertionResult SameLines(const Lines& actual, const Lines& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "\nrecorded:\n";
  for (const auto& line : actual) failure << "  |" << line << "\n";
  failure << "expected:\n";
  for (const auto& line : expected) failure << "  |" << line << "\n";
  return failure;
}

inline Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A whole bridge of its own, for one row of a table.
struct Rig {
  explicit Rig(sim::World world)
      : stack(std::make_unique<sim::SimStack>(executor, std::move(world))),
        bridge(Bridge::create(executor, *stack, sink, channelFlag)) {}
  VirtualExecutor executor;
  RecordingSink sink{executor};
  ChannelOpenFlag channelFlag;
  std::unique_ptr<sim::SimStack> stack;
  std::shared_ptr<Bridge> bridge;
};

class BridgeScenario : public ::testing::Test {
 protected:
  void start(sim::World world) {
    stack = std::make_unique<sim::SimStack>(executor, std::move(world));
    bridge = Bridge::create(executor, *stack, sink, channelFlag);
  }
  // A fresh scenario at time 0, for each row of a table.
  void restart(sim::World world) {
    executor = VirtualExecutor();  // drops the previous row's pending work first
    bridge.reset();
    stack.reset();
    sink.take();
    channelFlag.setChannelOpen(false);
    start(std::move(world));
  }

  // Runs the work due now, so a command's immediate callbacks are delivered.
  void settle() { executor.runUntilIdle(); }
  void advance(Duration d) { executor.fastForwardBy(d); }

  VirtualExecutor executor;
  RecordingSink sink{executor};
  ChannelOpenFlag channelFlag;
  std::unique_ptr<sim::SimStack> stack;
  std::shared_ptr<Bridge> bridge;
};

}  // namespace trelmo::testing
