#!/usr/bin/env bash
# trelmo-console in a real terminal: a private tmux server runs it, keys are sent as a person
# types them, and the screen (with its colours) is read back. Shows that completion, history,
# the live indicator while connecting, and colour work, and that NO_COLOR turns colour off.
# usage: terminal.sh <trelmo-console> <world file>
set -euo pipefail
console=$1
world=$2
scratch=$(mktemp -d)
tmux_=(tmux -S "$scratch/tmux.sock" -f /dev/null)
trap '"${tmux_[@]}" kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
esc=$'\x1b'

screen() { "${tmux_[@]}" capture-pane -p -e -t console; }
plain() { sed -E "s/$esc\[[0-9;?]*[A-Za-z]//g"; }  # colours and other terminal controls

# How long one wait may take: far more than an unloaded machine needs (well under a second),
# so a busy machine slows the test down instead of failing it. The polling stays as quick.
wait_limit=${TRELMO_TERMINAL_WAIT_SECONDS:-90}

# Waits until `probe` (a function that prints text) shows a line matching the extended regex.
wait_until() {  # <probe> <pattern>
  local probe=$1 pattern=$2 deadline=$((SECONDS + wait_limit))
  until "$probe" | grep -Eq -- "$pattern"; do
    if ((SECONDS >= deadline)); then
      echo "FAIL: within ${wait_limit} s $probe never showed /$pattern/:" >&2
      "$probe" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# The screen without colour codes (tmux drops the spaces at the end of a line).
plain_screen() { screen | plain; }
# Everything the console has written since it started, one line per carriage return: shows
# what was on the screen only for a moment, even when a slow poll missed it there.
written() { tr '\r' '\n' <"$scratch/written" | plain; }

wait_for() { wait_until plain_screen "$1"; }
wait_written() { wait_until written "$1"; }

# The screen line (with its colour codes) that contains `text`.
line_with() { screen | grep -F -- "$1" | tail -1; }

expect_colour() {  # <text> <SGR number>
  local line
  line=$(line_with "$1")
  if ! grep -Eq -- "$esc\[([0-9;]*;)?$2(;[0-9;]*)?m" <<<"$line"; then
    echo "FAIL: no colour $2 on the line with '$1': $(cat -v <<<"$line")" >&2
    exit 1
  fi
}

servers=0
start() {  # <environment...>: a fresh console in a 120x40 terminal
  # A new server on a new socket: a client that reaches the old socket while its server is
  # still shutting down fails with "server exited unexpectedly".
  "${tmux_[@]}" kill-server 2>/dev/null || true
  servers=$((servers + 1))
  tmux_=(tmux -S "$scratch/tmux$servers.sock" -f /dev/null)
  "${tmux_[@]}" new-session -d -s console -x 120 -y 40 \
    "env -u NO_COLOR HOME=$scratch $* '$console' --world '$world'; echo \"console exit \$?\"; sleep 600"
  : >"$scratch/written"
  "${tmux_[@]}" pipe-pane -t console "cat >>'$scratch/written'"
  wait_for '^trelmo> ?$'
}

keys() { "${tmux_[@]}" send-keys -t console "$@"; }

start TERM=xterm-256color

# Completion of a command word, then of a scanned address.
keys 'sc' Tab
wait_for '^trelmo> scan ?$'
keys '1' Enter
wait_for '^scan done: 3 devices'
expect_colour 'опрос эфира: запрошено' 2  # notes are dimmed
keys 'connect f0' Tab
wait_for '^trelmo> connect f0-99-b6-41-7c-33 ?$'

# The live indicator while the slow phone answers, then the connection in green.
keys Enter
wait_written 'connecting [|/\\-] [0-9]+\.[0-9] s trelmo>'
wait_for '^connected to f0-99-b6-41-7c-33 \(Slow Phone\) in [0-9.]+ s$'
expect_colour 'connected to f0-99-b6-41-7c-33' 32
wait_for '^trelmo> ?$'

# Bytes back as hex; errors in red, closed in yellow.
keys 'sendhex 00 ff' Enter
wait_for '^data: 00 ff \(2 bytes\)$'
keys 'connect 9' Enter
wait_for '^error: no device 9 in the last scan \(3 devices\)$'
expect_colour 'error: no device 9' 31
keys 'connect zz' Enter
wait_for '^closed \[unknown-address\]: неизвестный адрес$'
expect_colour 'closed [unknown-address]: неизвестный адрес' 33

# History: two steps up is the line before last.
keys Up Up
wait_for '^trelmo> connect 9$'
# Ctrl-C drops the line; Ctrl-D on an empty line ends the console and the bridge.
keys C-c
wait_for '^trelmo> ?$'
keys C-d
wait_for '^console exit 0$'
# libedit writes a space in its history file as \040.
grep -Eq 'connect( |\\040)zz' "$scratch/.trelmo_console_history" || {
  echo "FAIL: history not kept" >&2
  exit 1
}

# NO_COLOR: the same terminal without colour.
start TERM=xterm-256color NO_COLOR=1
keys 'connect 9' Enter
wait_for '^error: no device 9'
if line_with 'error: no device 9' | grep -q "$esc\[[0-9;]*3[0-9]m"; then
  echo "FAIL: colour despite NO_COLOR: $(line_with 'error: no device 9' | cat -v)" >&2
  exit 1
fi
keys C-d
wait_for '^console exit 0$'
echo "console terminal: all passed"
