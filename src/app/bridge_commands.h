// The host commands: the one table from which dispatch, `--help` and the fuzz dictionary
// come. Adding a command is a row here, the Bridge operation it calls, and its entry in
// docs/protocol.md.
#pragma once

#include <span>

#include "host_link/command_table.h"

namespace trelmo {

class Bridge;

std::span<const HostCommand<Bridge>> bridgeCommands();

}  // namespace trelmo
