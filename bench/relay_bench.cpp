// The relay path in pieces, in memory: a command line parsed and dispatched, an event built
// and written, and a whole `send` through the bridge into a simulated channel whose phone
// echoes every piece back as a `data` event. Events are written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <chrono>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge_commands.h"
#include "base/base64.h"
#include "base/virtual_executor.h"
#include "bluetooth/sim/sim_stack.h"
#include "bluetooth/sim/world.h"
#include "bridge/bridge.h"
#include "host_link/command_dispatch.h"
#include "host_link/host_output.h"

namespace {

using namespace trelmo;

constexpr const char* kPhone = "a4-c1-38-0f-22-10";

std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::string sendLine(std::size_t payload) {
  const auto bytes = randomBytes(payload);
  return "{\"t\":\"send\",\"b64\":\"" + encodeBase64(bytes.data(), bytes.size()) + "\"}";
}

// Standard output replaced by /dev/null: the cost of the write call stays in.
struct NullOutput {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  HostOutput output{std::nullopt, fd, fd};
  ~NullOutput() { ::close(fd); }
};

class FixedClock final : public MonotonicClock {
 public:
  MonotonicTime now() const override { return MonotonicTime{}; }
};

sim::World benchWorld(std::uint16_t mtu) {
  sim::DeviceSpec phone;
  phone.address = kPhone;
  phone.paired = true;
  phone.connected = true;
  sim::QuerySpec answer;
  answer.afterSeconds = 0;
  answer.records = {sim::RecordSpec{std::string("VELTORA"), 3, true}};
  phone.queries = {answer};
  phone.opens = {sim::OpenSpec{sim::OpenSpec::Kind::Open, 0, 0}};
  phone.mtu = mtu;
  phone.echoAfterSeconds = 0;
  sim::World world;
  world.devices = {phone};
  return world;
}

// handle(line:) on the reader side, then the command table's dispatch on the executor,
// into a bridge without a channel (so a `send` stops before decoding: BM_SendPath has that).
void BM_ParseAndDispatch(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const std::string line =
      payload == 0 ? std::string(R"({"t":"pair","addr":"a4-c1-38-0f-22-10"})") : sendLine(payload);
  VirtualExecutor executor;
  NullOutput out;
  ChannelOpenFlag channelFlag;
  sim::SimStack stack(executor, benchWorld(990));
  auto bridge = Bridge::create(executor, stack, out.output, channelFlag);
  TableDispatcher<Bridge> dispatcher(bridgeCommands(), *bridge, out.output);
  FixedClock clock;
  LastCommandTime lastCommandAt{MonotonicTime{}};
  CommandHandler handler(executor, dispatcher, out.output, lastCommandAt, clock,
                         /*backlog=*/nullptr, CommandHandler::Lines::Utf8CheckedByReader);
  for (auto _ : state) {
    handler.handle(line);
    executor.runUntilIdle();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseAndDispatch)->Arg(0)->Arg(16)->Arg(64 << 10)->Arg(1 << 20);

// A `data` event of `range(0)` payload bytes, built and written as one line, as the bridge
// does it: the base64 text rebuilt in a kept event, written without an escape scan.
void BM_DataEventWrite(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  NullOutput out;
  Event data = Event("data").plainText("b64", std::string());
  for (auto _ : state) {
    std::string& b64 = std::get<std::string>(data.fields.front().second);
    b64.clear();
    appendBase64(b64, bytes.data(), bytes.size());
    out.output.emit(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DataEventWrite)->Arg(16)->Arg(990)->Arg(64 << 10);

// A note with a Russian text and characters to escape, as an event.
void BM_NoteEventWrite(benchmark::State& state) {
  NullOutput out;
  const Event note = Event("note").text(
      "text", "соединение: служба \"VELTORA\" на канале 3\tвыбрана\\открываю канал");
  for (auto _ : state) out.output.emit(note);
}
BENCHMARK(BM_NoteEventWrite);

// The whole send path: decode, MTU pieces into the simulated channel, each piece echoed at
// once and written as a `data` event. range(0): payload bytes; range(1): the MTU.
void BM_SendPath(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const sim::World world = benchWorld(static_cast<std::uint16_t>(state.range(1)));

  VirtualExecutor executor;
  NullOutput out;
  ChannelOpenFlag channelFlag;
  sim::SimStack stack(executor, world);
  auto bridge = Bridge::create(executor, stack, out.output, channelFlag);
  bridge->connect(kPhone, ConnectOptions::byHost());
  executor.fastForwardBy(std::chrono::seconds(1));
  if (!channelFlag.isChannelOpen()) {
    state.SkipWithError("the channel did not open");
    return;
  }
  const auto bytes = randomBytes(payload);
  const std::string b64 = encodeBase64(bytes.data(), bytes.size());
  for (auto _ : state) {
    bridge->send(b64);
    executor.runUntilIdle();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload));
}
BENCHMARK(BM_SendPath)
    ->Args({16, 990})
    ->Args({64 << 10, 990})
    ->Args({64 << 10, 65535})
    ->Args({1 << 20, 990})
    ->Args({1 << 20, 65535});

}  // namespace

BENCHMARK_MAIN();
