#!/usr/bin/env bash
# shellcheck disable=SC2317  # the roads and helpers are called through road_$name
# Measures, on the real clock, how long each road of the bridge takes on the simulated
# worlds of worlds/: the time from the command that starts it to the event that ends it.
# The simulated stack keeps the times of its world in the real process, so every figure is
# what a host sees. The roads run side by side (a waiting bridge sleeps), so a run takes
# about as long as the longest road, a little over a minute. Not part of the tests.
#
#   scripts/measure-roads.sh              # every road, one line each
#   scripts/measure-roads.sh -v [road...] # the chosen roads with every line they read
#
# Needs the built bridge (cmake --build build --target trelmo-bridge); TRELMO_BRIDGE names
# another binary. Each road runs the bridge in stdio mode with its notes merged into its
# events, and ends the bridge it started.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # byte-wise matching of the Russian texts; a dot in EPOCHREALTIME

BRIDGE=${TRELMO_BRIDGE:-build/trelmo-bridge}
PHONE=a4-c1-38-0f-22-10
OUT_OF_RANGE=00-1b-dc-0f-77-01  # well formed, in no world: its page runs into the time-out
LIMIT=90                        # seconds a road may wait for one line

VERBOSE=
if [ "${1:-}" = "-v" ]; then
  VERBOSE=1
  shift
fi
if [ ! -x "$BRIDGE" ]; then
  echo "no bridge at $BRIDGE: cmake --build build --target trelmo-bridge" >&2
  exit 2
fi

# --- one session with the bridge -------------------------------------------------------

T0=0        # microseconds: where the figures of a road count from
LAST_AT=0   # microseconds: when the last line awaited by `expect` arrived
WORLD=

now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }
seconds_since() { # from_us to_us
  local d=$(($2 - $1))
  printf '%d.%02d' $((d / 1000000)) $((d % 1000000 / 10000))
}

start() { # world file in worlds/
  WORLD=$1
  mark
  coproc BRIDGE_PROC { TRELMO_SIM_WORLD="worlds/$WORLD" exec "$BRIDGE" 2>&1; }
  expect '"t":"ready"'
}
send() { printf '%s\n' "$1" >&"${BRIDGE_PROC[1]}"; }
mark() { T0=$(now_us); }        # the figures count from now
mark_last() { T0=$LAST_AT; }    # the figures count from the last awaited line
# Reads lines until one contains the text; ends the road (and its bridge) when none comes
# within LIMIT.
expect() {
  local line at
  while IFS= read -r -t "$LIMIT" -u "${BRIDGE_PROC[0]}" line; do
    at=$(now_us)
    [ -n "$VERBOSE" ] && echo "    +$(seconds_since "$T0" "$at") $line"
    if [[ $line == *"$1"* ]]; then
      LAST_AT=$at
      return 0
    fi
  done
  echo "    no line with '$1' within $LIMIT s" >&2
  stop
  exit 1
}
# One result line: the figure from T0 to the last awaited line.
figure() { # what
  printf '%-58s %7s s   %s\n' "$1" "$(seconds_since "$T0" "$LAST_AT")" "$WORLD"
}
stop() {
  local pid=$BRIDGE_PROC_PID
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

connect() { send "{\"t\":\"connect\",\"addr\":\"${1:-$PHONE}\"}"; }

# --- the roads ---------------------------------------------------------------------------

road_answer() {
  start default.json
  mark; connect; expect '"t":"connected"'; figure "connect -> connected, phone answers at once"
  stop
}
road_adapter_off() {
  start adapter-off.json
  mark; connect; expect '"t":"closed"'; figure "connect -> closed, adapter switched off"
  stop
}
road_silent_query() {
  start silent-phone.json
  mark; connect; expect '"t":"closed"'; figure "connect -> closed, service query never answered"
  stop
}
road_no_controller() {
  start no-controller.json
  mark; connect; expect '"t":"closed"'; figure "connect -> closed, no Bluetooth controller"
  stop
}
road_channel_retry() {
  start channel-timeout.json
  mark; connect; expect '"t":"connected"'; figure "connect -> connected, first open silent (retry)"
  stop
}
road_pairing_repair() {
  start stale-pairing.json
  mark; connect; expect '"t":"connected"'; figure "connect -> connected, stale pairing repaired"
  stop
}
road_paired_open_limit() {
  start channel-never-opens.json
  mark; connect
  expect 'получен опросом'
  expect 'получен опросом'   # the renewed attempt after the retry asks for the channel again
  local t0=$T0
  mark_last; expect '"t":"closed"'; figure "renewed channel request -> closed, paired phone silent"
  T0=$t0; figure "connect -> closed, paired phone never opens the channel"
  stop
}
road_unpaired_open_limit() {
  start pairing-unconfirmed.json
  mark; connect
  expect 'получен опросом'
  local t0=$T0
  mark_last; expect '"t":"closed"'; figure "channel request -> closed, pairing never confirmed"
  T0=$t0; figure "connect -> closed, pairing never confirmed"
  stop
}
road_scan() {
  start default.json
  mark; send '{"t":"scan","seconds":2}'; expect '"t":"scan-done"'; figure "scan 2 -> scan-done, inquiry ends by itself"
  stop
}
road_scan_deadline() {
  start silent-inquiry.json
  mark; send '{"t":"scan","seconds":2}'; expect '"t":"scan-done"'; figure "scan 2 -> scan-done, inquiry never reports its end"
  stop
}
road_scan_overtaken() {
  start default.json
  mark; send '{"t":"scan","seconds":1}'; expect '"t":"scan-done"'
  sleep 1
  send '{"t":"scan","seconds":10}'; expect '"t":"scan-done"'
  figure "scan 1, scan 10 at 2 s -> second scan-done (from the first)"
  stop
}
road_page_out_of_range() {
  start default.json
  mark; connect "$OUT_OF_RANGE"; send '{"t":"pair","addr":"x"}'
  expect '"t":"pair-result"'; figure "connect out of range, pair -> pair-result (page holds)"
  expect '"t":"closed"'; figure "connect out of range -> closed"
  stop
}
road_reconnect_after_disconnect() {
  start default.json
  connect; expect '"t":"connected"'
  send '{"t":"disconnect"}'; mark; connect; expect '"t":"connected"'
  figure "disconnect, connect -> connected, old channel closes"
  stop
}
road_reconnect_close_unconfirmed() {
  start close-unconfirmed.json
  connect; expect '"t":"connected"'
  send '{"t":"disconnect"}'; mark; connect; expect '"t":"connected"'
  figure "disconnect, connect -> connected, close never confirmed"
  stop
}
road_connect_again() {
  start default.json
  connect; expect '"t":"connected"'
  mark; connect; expect '"t":"connected"'
  figure "connect again while connected -> connected"
  stop
}
road_power_lost() {
  start power-lost.json
  mark; connect; expect '"t":"connected"'
  expect '"t":"closed"'; figure "connect -> closed, adapter off at 5 s under the channel"
  stop
}

ROADS=(answer adapter_off silent_query no_controller channel_retry pairing_repair
  paired_open_limit unpaired_open_limit scan scan_deadline scan_overtaken page_out_of_range
  reconnect_after_disconnect reconnect_close_unconfirmed connect_again power_lost)

# --- run them side by side, print in order -----------------------------------------------

if [ $# -gt 0 ]; then ROADS=("${@//-/_}"); fi
for road in "${ROADS[@]}"; do
  declare -F "road_$road" >/dev/null || { echo "no road '$road'; roads: ${ROADS[*]}" >&2; exit 2; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pids=()
for road in "${ROADS[@]}"; do
  { [ -n "$VERBOSE" ] && echo "${road//_/-}:"; "road_$road"; } >"$dir/$road" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!ROADS[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$dir/${ROADS[$i]}"
done
exit $status
