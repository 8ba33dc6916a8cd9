// A whole traced bridge in memory, wired as the process wires it with --trace: the
// simulated stack inside the recording stack, the bridge with the tracer, the recording
// sink and command target around a test sink, all on virtual time. The trace lines are
// kept in memory.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge_commands.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bluetooth/tracing_stack.h"
#include "bridge/bridge.h"
#include "host_link/command_dispatch.h"
#include "host_link/host_trace.h"
#include "support/recording_sink.h"
#include "trace/tracer.h"

namespace trelmo::testing {

class MemoryTrace final : public trace::TraceSink {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// The host commands as the process dispatches them: through the command table, recorded
// on their way to the bridge.
class HostCommands {
 public:
  HostCommands(Bridge& bridge, EventSink& sink, trace::Tracer& tracer)
      : recorder_(tracer), dispatcher_(bridgeCommands(), bridge, sink, &recorder_) {}
  void connect(const std::string& address, bool autoReconnect);
  void send(std::string_view base64);
  void disconnect();
  // Any command, as the host would send it ({"t":"scan","seconds":2}).
  void command(const boost::json::object& command);

 private:
  CommandRecorder recorder_;
  TableDispatcher<Bridge> dispatcher_;
};

struct TracedRig {
  explicit TracedRig(sim::World world, bool withData = false)
      : tracer(
            memory, [this] { return executor.now().time_since_epoch(); }, withData),
        sink(inner, tracer) {
    auto simStack = std::make_unique<sim::SimStack>(executor, std::move(world));
    sim = simStack.get();
    stack = std::make_unique<bt::TracingStack>(std::move(simStack), tracer);
    bridge = Bridge::create(executor, *stack, sink, channelFlag, &tracer);
    commands = std::make_unique<HostCommands>(*bridge, sink, tracer);
  }

  // The trace as parsed records.
  std::vector<boost::json::object> records() const {
    std::vector<boost::json::object> out;
    for (const auto& line : memory.lines) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

  VirtualExecutor executor;
  MemoryTrace memory;
  trace::Tracer tracer;
  RecordingSink inner{executor};
  TracingSink sink;
  ChannelOpenFlag channelFlag;
  sim::SimStack* sim = nullptr;
  std::unique_ptr<bt::TracingStack> stack;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<HostCommands> commands;
};

// The same bridge without any tracing, for comparing what the host sees.
struct PlainRig {
  explicit PlainRig(sim::World world)
      : stack(executor, std::move(world)), bridge(Bridge::create(executor, stack, sink, flag)) {}
  VirtualExecutor executor;
  RecordingSink sink{executor};
  ChannelOpenFlag flag;
  sim::SimStack stack;
  std::shared_ptr<Bridge> bridge;
};

// A record in short form, for comparing sequences: kind and the fields that matter.
//   "call openConnection dev=… ret=11", "timer dropped silence-watchdog why=…"
std::string brief(const boost::json::object& r);

}  // namespace trelmo::testing
