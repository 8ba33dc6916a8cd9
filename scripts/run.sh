#!/usr/bin/env bash
# Installs what building and running needs (not the test tools), builds the bridge alone,
# and starts it in stdio mode: type commands as JSON lines, e.g. {"t":"scan","seconds":4}.
# Arguments are passed to the bridge. At the end of input (Ctrl-D, or the end of a pipe) the
# bridge leaves once the lines read are handled, starting no new Bluetooth work for them: to
# script it, pipe commands into build/trelmo-console, which waits for each answer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
echo "run: configuring build/ and building trelmo-bridge (the first time takes a few minutes)" >&2
if [ ! -f build/CMakeCache.txt ]; then
  # Without the tests and benchmarks, whose tools setup.sh --run does not install;
  # scripts/test.sh turns them on again.
  cmake --preset default -DTRELMO_BUILD_TESTS=OFF -DTRELMO_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build --preset default --target trelmo-bridge >&2
echo "run: starting build/trelmo-bridge; type commands as JSON lines, Ctrl-D to end" >&2
exec build/trelmo-bridge "$@"
