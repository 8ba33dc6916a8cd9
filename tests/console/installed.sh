#!/usr/bin/env bash
# `cmake --install` puts every program in one folder, and the installed console finds
# the installed bridge beside itself and drives it.
# usage: installed.sh <cmake> <build folder> <world file>
set -euo pipefail
cmake=$1
build=$2
world=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
status=0
for program in trelmo-bridge trelmo-console trelmo-timeline trelmo-replay; do
  [ -x "$prefix/bin/$program" ] || { echo "FAIL: $program not installed in $prefix/bin" >&2; status=1; }
done
[ "$status" -eq 0 ] || exit 1

out=$(echo quit | "$prefix/bin/trelmo-console" --world "$world")
grep -q '^bridge ready$' <<<"$out" || { echo "FAIL: the installed console: $out" >&2; exit 1; }
echo "installed: every program, and the console runs the bridge beside it"
