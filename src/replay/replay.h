// A run turned back into a world: the answers the Bluetooth stack gave in a trace
// (docs/trace.md), written as a world file (docs/sim-world.md) that makes the simulated
// stack give the same answers at the same times, so that the bridge runs the same way.
// What the trace cannot tell is said in the world's comments and in the warnings; nothing
// is made up without a word.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "bluetooth/sim/world.h"

namespace trelmo::replay {

struct Replay {
  sim::World world;
  std::string description;
  // What the trace could not tell about the adapter, and about each device of
  // world.devices (same order; empty when nothing is missing).
  std::string adapterComment;
  std::vector<std::string> deviceComments;
  // When the host's input ended (seconds on the trace's clock) and why, when it did: the
  // run ended with it. A world cannot end a host's input; a replay ends the same way when
  // its host ends its input at that moment. Said in the description and the warnings.
  std::optional<double> inputEndedSeconds;
  std::string inputEndCause;
  // One line each, for standard error: everything said in the comments, and where the
  // trace shows something the world cannot play.
  std::vector<std::string> warnings;
};

// Builds the world from the records of one run, in order.
Replay worldFromTrace(const std::vector<boost::json::object>& records);

// The world file's text, comments included.
std::string worldFileText(const Replay& replay);

}  // namespace trelmo::replay
