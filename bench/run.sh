#!/usr/bin/env bash
# The whole-process benchmark: builds the program, the benchmark host and its C baselines
# (release with debug info, the default preset), then prints every figure beside its
# baseline with the ratio and the budget. Exits 1 when a budget is missed. Takes about a
# minute; --quick runs a smaller, rougher version in a few seconds.
# Not part of the tests: see docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default >/dev/null
fi
cmake --build build --target trelmo-bridge process_bench baseline_ready_line baseline_relay >/dev/null
exec build/process_bench --bridge build/trelmo-bridge --baselines build "$@"
