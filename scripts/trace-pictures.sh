#!/usr/bin/env bash
# Makes the pictures in docs/trace.md from real traces: the real binary plays a world for
# real time with one host connect, trelmo-timeline draws the trace, headless Chromium
# takes the picture. Takes about 20 seconds per world.
#   scripts/trace-pictures.sh            (after a build in build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
out=docs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

picture() {
  local world=$1 seconds=$2
  local trace="$work/$world.jsonl" page="$work/$world.html"
  { echo '{"t":"connect","addr":"a4-c1-38-0f-22-10"}'; sleep "$seconds"; } |
    TRELMO_SIM_WORLD="worlds/$world.json" "$build/trelmo-bridge" --trace "$trace" >/dev/null 2>&1
  cp "$trace" "$out/trace-$world.jsonl"
  "$build/trelmo-timeline" "$out/trace-$world.jsonl" > "$page"
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" --window-size=1500,640 \
    --screenshot="$out/trace-$world.png" "file://$page" >/dev/null 2>&1
  echo "$out/trace-$world.png"
}

# Long enough for the stale delayed work of each attempt to come due and be dropped.
picture stale-pairing 23
picture channel-timeout 17
