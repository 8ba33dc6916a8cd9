// Throughput of the base64 codec on the payload sizes the relay sees: a short robot
// command, a full RFCOMM MTU, and a large host `send`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

// Measures how fast the base64 encoder and the strict decoder run at three payload sizes. Both
// benchmarks build their random input once, before the timed loop, and reuse one output buffer.
// The generator has a fixed seed, so runs on one size work on the same bytes.
std::vector<std::uint8_t> randomBytes(std::size_t size) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void BM_Encode(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // appendBase64 adds to what is there, so without this the text would grow with each iteration.
    out.clear();
    trelmo::appendBase64(out, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DecodeStrict(benchmark::State& state) {
  const auto bytes = randomBytes(static_cast<std::size_t>(state.range(0)));
  const std::string text = trelmo::encodeBase64(bytes.data(), bytes.size());
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const bool ok = trelmo::decodeBase64Strict(text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts base64 characters, whereas BM_Encode counts raw bytes: a 990 byte payload counts as
  // 1320 here.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(16)->Arg(990)->Arg(1 << 20);
BENCHMARK(BM_DecodeStrict)->Arg(16)->Arg(990)->Arg(1 << 20);

BENCHMARK_MAIN();
