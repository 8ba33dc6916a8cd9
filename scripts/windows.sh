#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 (preset windows-x86_64) and runs their tests
# under wine with ctest: the unit and bridge tests, the Windows stack against its fake, and
# the real trelmo-bridge.exe over its standard streams and a named pipe.
#
# wine keeps its state in WINEPREFIX, here a folder of the build (made on the first run,
# about 10 s). Its server is started first and its services once (wine cmd /c ver): started
# from inside a test they would hold ctest's output open. The server is ended afterwards by
# its pid.
#
# Environment: JOBS (default 2).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build-windows-x86_64"

cmake --preset windows-x86_64 >/dev/null
cmake --build --preset windows-x86_64 -j "${JOBS:-2}"

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts in a new prefix
mkdir -p "$WINEPREFIX"
# Our server is the one whose environment names our prefix (other builds may run theirs).
our_server() {
  local pid
  for pid in $(pgrep -x "wineserver(64)?" || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}
# One left by an earlier run that was cut short is used, and ended like ours.
if [[ -z "$(our_server)" ]]; then wineserver -p; fi
server_pid="$(our_server)"
stop_server() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
}
trap stop_server EXIT
wine cmd /c ver >/dev/null 2>&1

# The programs are what a user copies: one file each, needing only system libraries.
scripts/windows-check.sh "$build"/{trelmo-bridge,trelmo-replay,trelmo-timeline}.exe

ctest --test-dir "$build" --timeout 120 --output-on-failure -j "${JOBS:-2}"
