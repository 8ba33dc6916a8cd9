// The command line beyond the host connection: `--help`, `--version` and `--stack`.
#pragma once

#include <optional>
#include <string>

namespace trelmo {

// The text to print, with exit status 0, when the command line asks for `--help` or
// `--version` (the first of them counts), else nothing. The argument after the first
// `--socket`, `--trace` or `--stack` is its value, never a request; every other argument is
// ignored, as it is when the bridge runs.
std::optional<std::string> informationRequested(int argc, const char* const* argv);

// The name after the first `--stack` ("" when it is the last argument), or nothing when
// no `--stack` is given. The arguments after the first `--socket` and the first `--trace`
// are their path and file, never a `--stack`.
std::optional<std::string> stackFromArgs(int argc, const char* const* argv);

// "trelmo-bridge <version>\n", the version of the build.
std::string versionText();

// The usage, the transports and environment, and every host command with its fields.
std::string helpText();

}  // namespace trelmo
