// Random but reproducible bridge scenarios: a world for the simulated stack and a timed
// list of host commands (and of things the phone does by itself), both drawn from one
// seed, so a failing run can be replayed from its seed alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bluetooth/sim/world.h"

namespace trelmo::testing {

// A small deterministic generator. The standard distributions differ between standard
// libraries, so draws are made from the raw 64-bit output to keep a seed's scenario the
// same under libstdc++ and libc++.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next();
  // 0 .. n-1 (n > 0).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // True with the given chance in percent.
  bool percent(int chance) { return static_cast<int>(below(100)) < chance; }
  // A time in [low, high], in whole hundredths of a second.
  double seconds(double low, double high);
  template <typename T>
  const T& pick(const std::vector<T>& options) {
    return options[below(options.size())];
  }

 private:
  std::uint64_t state_;
};

// One thing the test does at one moment.
struct Step {
  enum class Op { Scan, StopScan, Pair, Connect, Send, Disconnect, PhoneSends, PhoneCloses };
  double atSeconds = 0;
  Op op = Op::Scan;
  std::string address;              // Pair, Connect, PhoneSends, PhoneCloses
  bool autoReconnect = false;       // Connect
  std::int64_t seconds = 8;         // Scan
  std::string base64;               // Send
  bool validPayload = false;        // Send: strict base64 of at least one byte
  std::vector<std::uint8_t> bytes;  // PhoneSends

  std::string describe() const;
};

struct RandomScenario {
  std::uint64_t seed = 0;
  sim::World world;
  std::vector<Step> steps;  // in time order
};

RandomScenario makeRandomScenario(std::uint64_t seed);

// The world in a few readable lines, enough to rebuild it by hand.
std::string describeWorld(const sim::World& world);

}  // namespace trelmo::testing
