#include "bluetooth/sim/world.h"

namespace trelmo::sim {

WorldLoad parseWorld(std::string_view) { return {std::nullopt, "world files are not read yet"}; }
WorldLoad loadWorldFile(const std::string&) { return {std::nullopt, "world files are not read yet"}; }

}  // namespace trelmo::sim
