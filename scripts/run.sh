#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bridge in stdio mode: type commands
# as JSON lines, e.g. {"t":"scan","seconds":4}. Arguments are passed to the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default >&2
exec build/trelmo-bridge "$@"
