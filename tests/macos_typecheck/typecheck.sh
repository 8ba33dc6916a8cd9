#!/usr/bin/env bash
# Type-checks the macOS Objective-C++ sources with clang against our framework
# declarations (sdk/), in two passes:
#   A  the Linux target: -x objective-c++ -fobjc-runtime=macosx-11.0 -fobjc-arc -fblocks
#   B  an Apple target (x86_64-apple-macos10.13), which also checks availability (@available)
# Everything is -Werror. Nothing is linked or run.
#
#   typecheck.sh check FILE...    every FILE must pass both passes
#   typecheck.sh planted FILE     FILE holds deliberate mistakes, each marked on its line with
#                                 "// expect-error(A|B|AB): <text of the diagnostic>"; every
#                                 marked mistake must be reported by its passes, and no other
#                                 error may appear.
# Exits 77 (skipped) only when clang++ is missing.
set -u

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
sdk="$here/sdk"
clang="${TRELMO_CLANGXX:-clang++}"

if ! command -v "$clang" >/dev/null 2>&1; then
  echo "SKIPPED: $clang not found; the macOS sources are not type-checked" >&2
  exit 77
fi

warnings=(-Wall -Wextra -Werror -Wimplicit-retain-self -Wundeclared-selector -Warc-retain-cycles
          -Wprotocol -Wobjc-property-no-attribute)
common=(-fsyntax-only -x objective-c++ -std=c++20 -fobjc-arc -fblocks -I "$root/src")

pass_a=("${common[@]}" -fobjc-runtime=macosx-11.0 -stdlib=libc++ -isystem "$sdk" "${warnings[@]}")

# Pass B cannot use libc++ here: it takes the system's libstdc++ and C headers instead,
# with the two macros that an Apple target predefines and glibc trips over.
system_includes=()
while IFS= read -r dir; do
  case "$dir" in
    */gcc/*/include) ;;  # the compiler's own builtin headers; clang has its own
    *) system_includes+=(-isystem "$dir") ;;
  esac
done < <(g++ -E -x c++ - -v </dev/null 2>&1 |
         sed -n '/#include <...> search starts here:/,/End of search list./p' |
         sed -e '1d' -e '$d' -e 's/^ *//')
pass_b=("${common[@]}" -target x86_64-apple-macos10.13 -nostdinc++ -isystem "$sdk"
        "${system_includes[@]}" -U__nonnull -U__nullable -D_GNU_SOURCE
        -Werror=unguarded-availability-new -Werror=unguarded-availability "${warnings[@]}")

run_pass() {  # pass-name file -> prints diagnostics, returns clang's status
  local name="$1" file="$2"
  if [[ "$name" == A ]]; then "$clang" "${pass_a[@]}" "$file" 2>&1
  else "$clang" "${pass_b[@]}" "$file" 2>&1; fi
}

check() {
  local status=0 file out
  for file in "$@"; do
    for p in A B; do
      if out="$(run_pass "$p" "$file")"; then
        echo "ok   pass $p  $file"
      else
        echo "FAIL pass $p  $file"
        echo "$out"
        status=1
      fi
    done
  done
  return $status
}

planted() {
  local file="$1" status=0 p out base
  base="$(basename "$file")"
  for p in A B; do
    if out="$(run_pass "$p" "$file")"; then
      echo "FAIL pass $p: the planted mistakes compiled cleanly"
      status=1
      continue
    fi
    # Every mistake marked for this pass is reported on its own line.
    local expected_lines=()
    while IFS=: read -r line text; do
      local want="${text# }"
      expected_lines+=("$line")
      if grep -F "$base:$line:" <<<"$out" | grep -F "error:" | grep -qF -- "$want"; then
        echo "ok   pass $p  line $line reported: $want"
      else
        echo "FAIL pass $p  line $line not reported: $want"
        status=1
      fi
    done < <(grep -n "// expect-error([AB]*$p[AB]*):" "$file" | sed -E 's|^([0-9]+):.*// expect-error\([AB]+\)|\1|')
    # And nothing else is an error: no mistake may hide behind an unrelated failure.
    while IFS= read -r diag; do
      local where="${diag%%: error:*}"
      local line
      line="$(sed -E 's|.*:([0-9]+):[0-9]+$|\1|' <<<"$where")"
      if [[ "$where" != *"$base:"* ]] || [[ " ${expected_lines[*]} " != *" $line "* ]]; then
        echo "FAIL pass $p  unexpected error: $diag"
        status=1
      fi
    done < <(grep -E ":[0-9]+:[0-9]+: (fatal )?error:" <<<"$out")
  done
  return $status
}

case "${1:-}" in
  check) shift; check "$@" ;;
  planted) shift; planted "$1" ;;
  *) echo "usage: $0 check FILE... | planted FILE" >&2; exit 2 ;;
esac
