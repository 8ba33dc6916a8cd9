// Every kind of event the bridge writes to the host, by its `t`. A new event joins this
// list; the console (which checks and completes event names) and the fuzz targets (which
// check every event written) take it from here.
#pragma once

#include <array>
#include <string_view>

namespace trelmo {

inline constexpr std::array<std::string_view, 13> kEventKinds = {
    "ready",     "note", "error", "closed",   "scan-done", "device", "pair-result",
    "connected", "data", "done",  "rejected", "sent",      "status"};

}  // namespace trelmo
