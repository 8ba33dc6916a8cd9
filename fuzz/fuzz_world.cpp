// World files. parseWorld on any text answers a world or an error and never crashes or
// throws; an error names what is wrong. A world it accepts is played: the simulated
// stack on virtual time under a real Bridge, driven through a short session (scan, pair,
// connect to every device, send, disconnect, an unknown address), with every event
// written as a line that must read back as one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bridge/bridge.h"
#include "host_link/event.h"
#include "host_link/event_writer.h"
#include "host_link/virtual_executor.h"

namespace {

using namespace trelmo;

[[noreturn]] void failCheck(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_world: %s [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}
#define CHECK(cond, detail) \
  do {                      \
    if (!(cond)) failCheck(#cond, detail); \
  } while (0)

// Writes every event as the process would and reads it back.
class CheckingSink final : public EventSink {
 public:
  void emit(const Event& event) override {
    const std::string line = eventLine(event);
    boost::system::error_code ec;
    const boost::json::value v =
        boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec);
    CHECK(!ec && v.is_object(), line);
    ++events;
  }
  void note(std::string_view text) override { CHECK(!text.empty(), "an empty note"); }
  std::size_t events = 0;
};

constexpr std::size_t kMaxDevicesPlayed = 4;

void play(sim::World world) {
  std::vector<std::string> addresses;
  for (const auto& d : world.devices) {
    if (addresses.size() == kMaxDevicesPlayed) break;
    addresses.push_back(d.address);
  }

  // The executor outlives the stack and the bridge, and the stack outlives the bridge:
  // work still queued at the end is dropped only after both are gone.
  VirtualExecutor executor;
  CheckingSink sink;
  ChannelOpenFlag channelFlag;
  {
    sim::SimStack stack(executor, std::move(world));
    std::shared_ptr<Bridge> bridge = Bridge::create(executor, stack, sink, channelFlag);

    bridge->scan(3);
    executor.fastForwardBy(1.0);
    bridge->stopScan();
    executor.fastForwardBy(5.0);
    for (const std::string& address : addresses) {
      bridge->pair(address);
      bridge->connect(address, false, false, true, false);
      executor.fastForwardBy(25.0);
      bridge->send("aGVsbG8=");
      bridge->send("not base64");
      executor.fastForwardBy(2.0);
      bridge->disconnect();
      executor.fastForwardBy(3.0);
      // Two attempts on top of each other, the second one automatic.
      bridge->connect(address, false, false, true, false);
      executor.fastForwardBy(0.5);
      bridge->connect(address, false, false, true, true);
      executor.fastForwardBy(40.0);
      bridge->send("AAEC");
      executor.fastForwardBy(5.0);
    }
    bridge->connect("00-00-00-00-00-01", false, false, true, false);
    executor.fastForwardBy(30.0);
    bridge->disconnect();
    executor.fastForwardBy(10.0);
    bridge.reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sim::WorldLoad load = sim::parseWorld(text);
  if (!load.world) {
    CHECK(!load.error.empty(), text);
    return 0;
  }
  CHECK(load.error.empty(), load.error);
  play(std::move(*load.world));
  return 0;
}
