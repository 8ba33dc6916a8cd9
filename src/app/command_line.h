// The command line beyond the host connection: `--help` and `--version`.
#pragma once

#include <optional>
#include <string>

namespace trelmo {

// The text to print, with exit status 0, when the command line asks for `--help` or
// `--version` (the first of them counts), else nothing. The argument after the first
// `--socket` is its path, never a request; every other argument is ignored, as it is
// when the bridge runs.
std::optional<std::string> informationRequested(int argc, const char* const* argv);

// "trelmo-bridge <version>\n", the version of the build.
std::string versionText();

// The usage, the transports and environment, and every host command with its fields.
std::string helpText();

}  // namespace trelmo
