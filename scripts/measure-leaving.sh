#!/usr/bin/env bash
# Measures, on the real clock, how promptly the bridge leaves once its host has gone with
# commands still queued, on every world of worlds/. Each run plays a host that misbehaves:
# it writes random commands (scan, stop-scan, pair, connect to the world's phones, to an
# address out of range and to a malformed one, send, disconnect) in a few bursts with
# pauses between, so a page is often running when it closes its input, and then closes
# standard input. From the run's trace it takes:
#
#   exit        seconds from the end of input to the exit, as the host sees it
#   over page   milliseconds from the later of the end of input (when the bridge's reader
#               saw it) and the end of the page that was running then, to the exit: what the
#               bridge adds of its own
#   new work    Bluetooth work started after the end of input: pages, service queries,
#               channel opens, inquiries, pairing removals, permission prompts
#
# and prints, per world, the worst of each over its runs. Not part of the tests.
#
#   scripts/measure-leaving.sh            # 6 runs per world
#   scripts/measure-leaving.sh 20         # 20 runs per world
#   scripts/measure-leaving.sh 20 worlds/silent-phone.json   # chosen worlds only
#   KEEP_TRACES=1 scripts/measure-leaving.sh   # the runs' traces are kept (the folder is named)
#
# Needs the built bridge (cmake --build build --target trelmo-bridge); TRELMO_BRIDGE names
# another binary. The worlds run side by side; runs are seeded, so a figure can be replayed
# with the same count of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

BRIDGE=${TRELMO_BRIDGE:-build/trelmo-bridge}
RUNS=${1:-6}
shift || true
WORLDS=("$@")
[ ${#WORLDS[@]} -gt 0 ] || WORLDS=(worlds/*.json)
OUT_OF_RANGE=00-1b-dc-0f-77-01 # well formed, in no world: its page runs into the time-out
if [ ! -x "$BRIDGE" ]; then
  echo "no bridge at $BRIDGE: cmake --build build --target trelmo-bridge" >&2
  exit 2
fi
WORK=$(mktemp -d)
[ -n "${KEEP_TRACES:-}" ] && echo "traces in $WORK" >&2 || trap 'rm -rf "$WORK"' EXIT

now_us() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }

# One random command line for a world whose phones are "$@".
command_line() {
  local addrs=("$@" "$OUT_OF_RANGE" "not-an-address")
  local addr=${addrs[RANDOM % ${#addrs[@]}]}
  case $((RANDOM % 8)) in
    0) printf '{"t":"scan","seconds":%d}\n' $((1 + RANDOM % 10)) ;;
    1) printf '{"t":"stop-scan"}\n' ;;
    2) printf '{"t":"pair","addr":"%s"}\n' "$addr" ;;
    3 | 4) printf '{"t":"connect","addr":"%s","auto":%s}\n' "$addr" \
      "$([ $((RANDOM % 2)) = 0 ] && echo true || echo false)" ;;
    5 | 6) printf '{"t":"send","b64":"%s"}\n' \
      "$(head -c $((1 + RANDOM % 300)) /dev/urandom | base64 -w0)" ;;
    7) printf '{"t":"disconnect"}\n' ;;
  esac
}

# One run: prints "queued exit_us over_page_us new_work" for the world, seeded.
one_run() { # world seed
  local world=$1 seed=$2 trace="$WORK/$(basename "$1" .json).$2.jsonl"
  RANDOM=$seed
  local -a phones
  mapfile -t phones < <(grep -o '"address": *"[^"]*"' "$world" | sed 's/.*"\([^"]*\)"$/\1/')
  local bursts=$((1 + RANDOM % 3)) queued=0 b i n
  local close_us exit_us
  coproc RUN { TRELMO_SIM_WORLD="$world" exec "$BRIDGE" --trace "$trace" >/dev/null 2>&1; }
  local pid=$RUN_PID in_fd=${RUN[1]}
  for ((b = 0; b < bursts; b++)); do
    n=$((1 + RANDOM % 60))
    for ((i = 0; i < n; i++)); do command_line "${phones[@]}"; done >&"$in_fd"
    queued=$((queued + n))
    sleep "$((RANDOM % 3)).$((RANDOM % 10))"
  done
  close_us=$(now_us)
  eval "exec ${in_fd}>&-"
  wait "$pid" || true
  exit_us=$(now_us)
  # On the trace's clock: when the bridge's reader saw the end (its input-end record), the
  # pages and other work with their start and end, and the exit.
  awk -v exit_us="$((exit_us - close_us))" -v queued="$queued" '
    function num(key,   m) {
      if (match($0, "\"" key "\":[0-9.]+")) return substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 3) + 0
      return -1
    }
    /"k":"call"/ && /"op":"(openConnection|performSDPQuery|openRFCOMMChannelAsync|remove|start|requestPermission)"/ {
      ms = num("ms"); dur = num("dur_ms"); began = (dur > 0) ? ms - dur : ms
      calls[++n] = began; ends[n] = ms; page[n] = /"op":"openConnection"/
    }
    /"k":"input-end"/ { c = num("ms") }
    /"k":"exit"/ { exit_ms = num("ms") }
    END {
      running_end = c; fresh = 0
      for (i = 1; i <= n; i++) {
        if (calls[i] <= c && ends[i] > running_end && page[i]) running_end = ends[i]
        else if (calls[i] > c) fresh++
      }
      printf "%d %d %d %d\n", queued, exit_us, (exit_ms - running_end) * 1000, fresh
    }' "$trace"
}

measure_world() { # world
  local world=$1 seed r worst_exit=0 worst_over=0 fresh=0 most=0 q e o f
  for ((r = 1; r <= RUNS; r++)); do
    seed=$((r * 7919 + ${#world}))
    read -r q e o f < <(one_run "$world" "$seed")
    ((e > worst_exit)) && worst_exit=$e
    ((o > worst_over)) && worst_over=$o
    ((q > most)) && most=$q
    fresh=$((fresh + f))
  done
  printf '%-26s %6d %9d.%02d s %9d.%d ms %9d\n' "$(basename "$world")" "$most" \
    $((worst_exit / 1000000)) $((worst_exit % 1000000 / 10000)) \
    $((worst_over / 1000)) $((worst_over % 1000 / 100)) "$fresh"
}

printf '%-26s %6s %13s %14s %9s\n' world queued "exit (max)" "over page" "new work"
for world in "${WORLDS[@]}"; do
  measure_world "$world" >"$WORK/$(basename "$world").line" &
done
wait
cat "$WORK"/*.line
echo "($RUNS runs per world; queued: the most commands one run queued)"
