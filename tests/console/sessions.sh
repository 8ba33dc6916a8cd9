#!/usr/bin/env bash
# Scripted sessions of trelmo-console against quick world files: each sessions/<name>.script
# runs with worlds/<name>.json (quick.json when there is none) and its readable output must
# equal sessions/<name>.expected, with times written as T, page times as N and the world file
# without its folder. Then the ways a start can fail, and the pass-through of --trace,
# the descriptors the bridge holds, a bridge that will not end, and a traced session on the
# default world replayed from its trace (trelmo-replay).
# usage: sessions.sh <trelmo-console> <this folder>
set -euo pipefail
console=$1
here=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

normalise() {
  sed -E 's/\+[0-9]+\.[0-9]{2} s/+T s/; s/ in [0-9]+\.[0-9]{2} s/ in T s/; s/за [0-9]+ мс/за N мс/' |
    sed -E 's|(мир ).*/|\1|'  # the world's folder differs from one checkout to another
}

for script in "$here"/sessions/*.script; do
  name=$(basename "$script" .script)
  world="$here/worlds/$name.json"
  [ -f "$world" ] || world="$here/worlds/quick.json"
  status=0
  # A terminal is not involved: no colour even when asked for by TERM.
  TERM=xterm-256color timeout 30 "$console" --world "$world" <"$script" >"$scratch/$name.out" \
    2>"$scratch/$name.err" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status; stderr: $(cat "$scratch/$name.err")"
  if ! normalise <"$scratch/$name.out" | diff -u "$here/sessions/$name.expected" - >&2; then
    fail "$name: output differs (above)"
  fi
  if grep -q $'\x1b' "$scratch/$name.out"; then fail "$name: colour codes in a pipe"; fi
done

# A script's wait that times out makes the exit status 1, and the script goes on.
status=0
printf 'wait data 0.2\nhelp\n' | "$console" --world "$here/worlds/quick.json" >"$scratch/wait.out" || status=$?
[ "$status" -eq 1 ] || fail "expired wait: exit status $status"
grep -q '^error: no data in time; going on$' "$scratch/wait.out" || fail "expired wait: no message"
grep -q '^> help$' "$scratch/wait.out" || fail "expired wait: the script stopped"

# A bridge that cannot start, and a world file the bridge refuses: status 1 and the reason.
status=0
"$console" --bridge "$scratch/no-such-bridge" </dev/null >/dev/null 2>"$scratch/nobridge.err" || status=$?
[ "$status" -eq 1 ] || fail "missing bridge: exit status $status"
grep -q "cannot start $scratch/no-such-bridge" "$scratch/nobridge.err" || fail "missing bridge: $(cat "$scratch/nobridge.err")"
echo '{"devices": [{"adress": "x"}]}' >"$scratch/bad.json"
status=0
"$console" --world "$scratch/bad.json" </dev/null >/dev/null 2>"$scratch/badworld.err" || status=$?
[ "$status" -eq 1 ] || fail "bad world: exit status $status"
grep -q "world file $scratch/bad.json" "$scratch/badworld.err" || fail "bad world: $(cat "$scratch/badworld.err")"
grep -q "the bridge ended before connecting (status 2)" "$scratch/badworld.err" || fail "bad world: no status"

# --trace and --trace-data reach the bridge after --socket <path>, which the bridge reads
# first; the socket's directory is private and gone once the bridge has connected.
bridge="$(dirname "$console")/trelmo-bridge"
cat >"$scratch/recording-bridge" <<SCRIPT
#!/bin/sh
echo "\$@" >"$scratch/args"
ls -ld "\$(dirname "\$2")" >"$scratch/dir"
exec "$bridge" "\$@"
SCRIPT
chmod +x "$scratch/recording-bridge"
status=0
echo quit | "$console" --bridge "$scratch/recording-bridge" --world "$here/worlds/quick.json" \
  --trace "$scratch/t.jsonl" --trace-data >/dev/null || status=$?
[ "$status" -eq 0 ] || fail "trace: exit status $status"
read -r -a args <"$scratch/args"
[ "${args[0]}" = --socket ] && [ "${args[2]}" = --trace ] && [ "${args[3]}" = "$scratch/t.jsonl" ] &&
  [ "${args[4]}" = --trace-data ] || fail "trace: bridge arguments: ${args[*]}"
grep -q '^drwx------ ' "$scratch/dir" || fail "socket directory not private: $(cat "$scratch/dir")"
[ ! -e "$(dirname "${args[1]}")" ] || fail "socket directory left behind: ${args[1]}"

# The bridge holds its standard streams and what it opens itself: none of the console's
# descriptors, nor one the console was given (9 here). Listed from /proc while it runs.
if [ -d /proc/self/fd ]; then
  cat >"$scratch/pid-bridge" <<SCRIPT
#!/bin/sh
echo \$\$ >"$scratch/bridge.pid"
echo \$PPID >"$scratch/console.pid"
exec "$bridge" "\$@"
SCRIPT
  chmod +x "$scratch/pid-bridge"
  descriptors() { for f in /proc/"$1"/fd/*; do echo "${f##*/} $(readlink "$f")"; done; }
  {
    # Once the bridge has connected, list both processes' descriptors, then end.
    for _ in $(seq 100); do
      [ -s "$scratch/bridge.pid" ] &&
        descriptors "$(cat "$scratch/bridge.pid")" 2>/dev/null | grep -q ' socket:' && break
      sleep 0.1
    done
    descriptors "$(cat "$scratch/bridge.pid")" >"$scratch/bridge.fds"
    descriptors "$(cat "$scratch/console.pid")" >"$scratch/console.fds"
    echo quit
  } | "$console" --bridge "$scratch/pid-bridge" --world "$here/worlds/quick.json" \
    >/dev/null 2>&1 9</dev/null
  while read -r fd target; do
    case $fd in
      0 | 1) [ "$target" = /dev/null ] || fail "descriptors: bridge's $fd is $target" ;;
      2) grep -qF " $target" "$scratch/console.fds" || fail "descriptors: bridge's 2 is $target" ;;
      *)
        if [ "$target" = /dev/null ] || grep -qF " $target" "$scratch/console.fds"; then
          fail "descriptors: the bridge holds the console's $target on $fd"
        fi
        ;;
    esac
  done <"$scratch/bridge.fds"
  grep -q ' socket:' "$scratch/bridge.fds" || fail "descriptors: not listed: $(cat "$scratch/bridge.fds")"
fi

# A bridge that ignores both the end of its input and SIGTERM is killed; the console ends
# with status 1 and says so.
cat >"$scratch/stubborn-bridge" <<SCRIPT
#!/bin/sh
trap '' TERM
"$bridge" "\$@"
while :; do sleep 1; done
SCRIPT
chmod +x "$scratch/stubborn-bridge"
status=0
echo quit | timeout 20 "$console" --bridge "$scratch/stubborn-bridge" \
  --world "$here/worlds/quick.json" >/dev/null 2>"$scratch/stubborn.err" || status=$?
[ "$status" -eq 1 ] || fail "stubborn bridge: exit status $status"
grep -q "the bridge did not end cleanly" "$scratch/stubborn.err" || fail "stubborn bridge: $(cat "$scratch/stubborn.err")"

# A run on the default world, traced, replays from its trace: trelmo-replay turns the trace
# into a world, and the same session on that world reads the same.
replay="$(dirname "$console")/trelmo-replay"
printf 'scan 2\nconnect 1\nsend hello\\n\nwait data\ndisconnect\nquit\n' >"$scratch/replay.script"
status=0
TERM=dumb timeout 30 "$console" --world "$here/../../worlds/default.json" \
  --trace "$scratch/default.jsonl" --trace-data <"$scratch/replay.script" >"$scratch/default.out" || status=$?
[ "$status" -eq 0 ] || fail "traced default session: exit status $status"
status=0
"$replay" "$scratch/default.jsonl" >"$scratch/replayed.json" 2>"$scratch/replay.err" || status=$?
[ "$status" -eq 0 ] || fail "trelmo-replay: exit status $status: $(cat "$scratch/replay.err")"
status=0
TERM=dumb timeout 30 "$console" --world "$scratch/replayed.json" <"$scratch/replay.script" \
  >"$scratch/replayed.out" || status=$?
[ "$status" -eq 0 ] || fail "replayed session: exit status $status"
normalise <"$scratch/default.out" | sed -E 's/(мир ).*/\1W/' >"$scratch/default.norm"
normalise <"$scratch/replayed.out" | sed -E 's/(мир ).*/\1W/' >"$scratch/replayed.norm"
grep -q '^data: "hello\\n"$' "$scratch/default.norm" || fail "traced default session: no echo"
if ! diff -u "$scratch/default.norm" "$scratch/replayed.norm" >&2; then
  fail "the replayed default session differs (above)"
fi

[ "$failures" -eq 0 ] || exit 1
echo "console sessions: all passed"
