#!/usr/bin/env bash
# Installs what is missing, builds the bridge alone, and starts it in stdio mode: type
# commands as JSON lines, e.g. {"t":"scan","seconds":4}. Arguments are passed to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "run: configuring build/ and building trelmo-bridge (the first time takes a few minutes)" >&2
cmake --preset default >/dev/null
cmake --build --preset default --target trelmo-bridge >&2
echo "run: starting build/trelmo-bridge; type commands as JSON lines, Ctrl-D to end" >&2
exec build/trelmo-bridge "$@"
