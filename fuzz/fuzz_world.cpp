// World files. parseWorld on any text answers a world or an error and never crashes or
// throws; an error names what is wrong. A world it accepts is played twice, the simulated
// stack on virtual time under a real Bridge: through a fixed session (scan, pair, connect
// to every device, send, disconnect, overlapping attempts, an unknown address), and
// through a session of commands, stack changes (power, permission, phone sends and
// closes) and pauses drawn from a generator seeded with the input. Every event is written
// as a line that must read back as a JSON object of a known kind with its keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/event.h"
#include "base/event_kinds.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "base/base64.h"
#include "bridge/bridge.h"
#include "fuzz_check.h"
#include "host_link/event_writer.h"

namespace {

using namespace std::chrono_literals;

using namespace trelmo;

bool isKnownEvent(std::string_view t) {
  return std::find(kEventKinds.begin(), kEventKinds.end(), t) != kEventKinds.end();
}

// Writes every event as the process would and reads it back: one JSON object of a known
// kind, with the keys its kind must carry, and `data` in strict base64.
class CheckingSink final : public EventSink {
 public:
  void emit(const Event& event) override {
    const std::string line = eventLine(event);
    boost::system::error_code ec;
    const boost::json::value v =
        boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec);
    CHECK(!ec && v.is_object(), line);
    const boost::json::object& o = v.get_object();
    const auto text = [&](const char* key) {
      const auto* k = o.if_contains(key);
      return k && k->is_string();
    };
    CHECK(text("t") && isKnownEvent(o.at("t").get_string()), line);
    if (event.type == "error") CHECK(text("error"), line);
    if (event.type == "closed") CHECK(text("reason"), line);
    if (event.type == "device") CHECK(text("addr") && text("name"), line);
    if (event.type == "data") {
      CHECK(text("b64"), line);
      std::vector<std::uint8_t> bytes;
      CHECK(decodeBase64Strict(std::string_view(o.at("b64").get_string()), bytes), line);
    }
  }
  void note(std::string_view text) override { CHECK(!text.empty(), "an empty note"); }
};

constexpr std::size_t kMaxDevicesPlayed = 4;
constexpr int kRandomSteps = 24;

// A fixed session: each device in turn, then an address the world does not know.
void playFixedSession(VirtualExecutor& executor, Bridge& bridge,
                      const std::vector<std::string>& addresses) {
  bridge.scan(3);
  executor.fastForwardBy(1s);
  bridge.stopScan();
  executor.fastForwardBy(5s);
  for (const std::string& address : addresses) {
    bridge.pair(address);
    bridge.connect(address, ConnectOptions::byHost());
    executor.fastForwardBy(25s);
    bridge.send("aGVsbG8=");
    bridge.send("not base64");
    executor.fastForwardBy(2s);
    bridge.disconnect();
    executor.fastForwardBy(3s);
    // Two attempts on top of each other, the second one automatic.
    bridge.connect(address, ConnectOptions::byHost());
    executor.fastForwardBy(500ms);
    bridge.connect(address, ConnectOptions::byHost(true));
    executor.fastForwardBy(40s);
    bridge.send("AAEC");
    executor.fastForwardBy(5s);
  }
  bridge.connect("00-00-00-00-00-01", ConnectOptions::byHost());
  executor.fastForwardBy(30s);
  bridge.disconnect();
  executor.fastForwardBy(10s);
}

// A session whose commands, stack changes and pauses come from a generator seeded with
// the input, so commands also land in the middle of pages, queries and opens.
void playRandomSession(VirtualExecutor& executor, Bridge& bridge, sim::SimStack& stack,
                       const std::vector<std::string>& addresses, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto address = [&]() -> std::string {
    if (addresses.empty() || pick(8) == 0) return "00-00-00-00-00-02";
    return addresses[pick(addresses.size())];
  };
  for (int step = 0; step < kRandomSteps; ++step) {
    switch (pick(12)) {
      case 0:
        bridge.scan(static_cast<std::int64_t>(pick(40)) - 5);
        break;
      case 1:
        bridge.stopScan();
        break;
      case 2:
        bridge.pair(address());
        break;
      case 3:
      case 4:
        bridge.connect(address(), ConnectOptions::byHost(pick(2) == 0));
        break;
      case 5:
        bridge.send(pick(2) ? "aGVsbG8gcm9ib3Q=" : "aGVsbG8=\n");
        break;
      case 6:
        bridge.disconnect();
        break;
      case 7:
        stack.setPoweredOn(pick(3) != 0);
        break;
      case 8:
        stack.setAuthorization(static_cast<int>(pick(4)));
        break;
      case 9:
        stack.phoneSends(address(), std::vector<std::uint8_t>(pick(3000), 0x5A));
        break;
      case 10:
        stack.phoneClosesChannel(address());
        break;
      default:
        break;
    }
    // Mostly short pauses, now and then a long one that lets every timer run out.
    executor.fastForwardBy(pick(10) == 0 ? Duration(std::chrono::seconds(60))
                                         : Duration(std::chrono::milliseconds(pick(4000))));
  }
  executor.fastForwardBy(120s);
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ULL;
  return h;
}

void play(const sim::World& world, std::uint64_t seed) {
  std::vector<std::string> addresses;
  for (const auto& d : world.devices) {
    if (addresses.size() == kMaxDevicesPlayed) break;
    addresses.push_back(d.address);
  }
  for (int session = 0; session < 2; ++session) {
    // The executor outlives the stack and the bridge, and the stack outlives the bridge:
    // work still queued at the end is dropped only after both are gone.
    VirtualExecutor executor;
    CheckingSink sink;
    ChannelOpenFlag channelFlag;
    sim::SimStack stack(executor, world);
    std::shared_ptr<Bridge> bridge = Bridge::create(executor, stack, sink, channelFlag);
    if (session == 0)
      playFixedSession(executor, *bridge, addresses);
    else
      playRandomSession(executor, *bridge, stack, addresses, seed);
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
  play(*load.world, fnv1a(text));
  return 0;
}
