#!/usr/bin/env bash
# scripts/run.sh installs only what building and running needs: the test tools (a browser,
# clang, Node, GoogleTest) come with scripts/test.sh. Checks setup.sh's two lists.
set -euo pipefail
setup="$(dirname "$0")/../scripts/setup.sh"
run=$("$setup" --run --list)
all=$("$setup" --list)
failures=0
for needed in cmake ninja-build g++ libboost-json1.81-dev libedit-dev; do
  grep -qx "$needed" <<<"$run" || { echo "run list lacks $needed" >&2; failures=1; }
done
for tool in chromium clang nodejs libgtest-dev libbenchmark-dev libsodium-dev tmux; do
  if grep -qx "$tool" <<<"$run"; then echo "run list has the test tool $tool" >&2; failures=1; fi
done
for tool in chromium clang libgtest-dev python3-jsonschema; do
  grep -qx "$tool" <<<"$all" || { echo "the full list lacks $tool" >&2; failures=1; }
done
while read -r p; do
  grep -qx "$p" <<<"$all" || { echo "$p is in the run list only" >&2; failures=1; }
done <<<"$run"
[ "$failures" -eq 0 ] && echo "setup lists: run $(wc -l <<<"$run"), all $(wc -l <<<"$all")"
exit "$failures"
