#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, bridge scenarios, process
# tests and the macOS backend's type-check). With CI=true warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset=default
[ "${CI:-}" = "true" ] && preset=ci
# The tests and benchmarks on, also in a build/ that scripts/run.sh configured without them.
cmake --preset "$preset" -DTRELMO_BUILD_TESTS=ON -DTRELMO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j"$(nproc)"
# The Node client package: generated types up to date, strict type-check, its tests against
# the bridge just built.
(cd clients/node && TRELMO_BRIDGE="$PWD/../../build/trelmo-bridge" npm test --silent)
