#!/usr/bin/env bash
# Type-checks the sources that are compiled on macOS with clang, without a Mac. Nothing is
# linked or run; everything is -Werror.
#
# Against our own framework declarations (sdk/), in two passes:
#   A  the Linux target: -x objective-c++ -fobjc-runtime=macosx-11.0 -fobjc-arc -fblocks,
#      Debian's libc++ (Objective-C++ files only);
#   B  an Apple target (x86_64-apple-macos<minimum>), which checks availability: @available
#      for the frameworks, and Apple's availability rules of libc++, so a standard-library
#      call newer than the minimum macOS fails as it does in Xcode. Objective-C++ and C++.
# With --sdk PATH (a real MacOSX.sdk), pass B runs against that SDK and its libc++ instead,
# pass C does the same for arm64-apple-macos11 (the first macOS on arm64), Boost's headers
# are found, and pass A, which only stands in for the SDK, is not run.
#
#   typecheck.sh [options] check FILE...  every FILE must pass (.mm: A and B; .cpp: B)
#   typecheck.sh [options] planted FILE   FILE holds deliberate mistakes, each marked on its
#                                         line with "// expect-error(<passes>): <diagnostic>"
#                                         (passes among A, B, C; alternative wordings of
#                                         libc++ versions separated by " || ");
#                                         each must be reported by its passes, on its line (an
#                                         error inside a library template counts for the line
#                                         that instantiated it), and no other error may appear.
# Options:
#   --sdk PATH      check against a real macOS SDK
#   --work DIR      where to put the generated libc++ configuration (default: a temporary
#                   directory, removed at exit)
#   --min VERSION   the minimum macOS (default 10.13, as CMAKE_OSX_DEPLOYMENT_TARGET)
#   --boost DIR     the folder holding boost/ (with --sdk; default: found in the usual places)
# Exits 77 (skipped) only when clang++ is missing.
set -u

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
clang="${TRELMO_CLANGXX:-clang++}"
sdk_path=""
work=""
min_macos="10.13"
boost_dir=""

usage() {
  echo "usage: $0 [--sdk PATH] [--work DIR] [--min VERSION] [--boost DIR]" \
       "check FILE... | planted FILE" >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --sdk) [[ $# -ge 2 ]] || usage; sdk_path="$2"; shift 2 ;;
    --work) [[ $# -ge 2 ]] || usage; work="$2"; shift 2 ;;
    --min) [[ $# -ge 2 ]] || usage; min_macos="$2"; shift 2 ;;
    --boost) [[ $# -ge 2 ]] || usage; boost_dir="$2"; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -ge 1 ]] || usage
mode="$1"
shift

if ! command -v "$clang" >/dev/null 2>&1; then
  echo "SKIPPED: $clang not found; the macOS sources are not type-checked" >&2
  exit 77
fi

warnings=(-Wall -Wextra -Werror -Wimplicit-retain-self -Wundeclared-selector -Warc-retain-cycles
          -Wprotocol -Wobjc-property-no-attribute)
objc=(-x objective-c++ -fobjc-arc -fblocks)
common=(-fsyntax-only -std=c++20 -I "$root/src")
apple=(-target "x86_64-apple-macos$min_macos" -Werror=unguarded-availability-new
       -Werror=unguarded-availability)

passes=()
if [[ -n "$sdk_path" ]]; then
  if [[ ! -d "$sdk_path/System/Library/Frameworks/IOBluetooth.framework" ]]; then
    echo "not a macOS SDK (no IOBluetooth.framework): $sdk_path" >&2
    exit 2
  fi
  # The SDK brings the frameworks, the C library and its own libc++ with Apple's rules. Its
  # libc++ is named outright: clang off Apple would look beside itself first.
  sdk_libcxx=()
  if [[ -d "$sdk_path/usr/include/c++/v1" ]]; then
    sdk_libcxx=(-nostdinc++ -isystem "$sdk_path/usr/include/c++/v1")
  fi
  # Boost is not in the SDK. Its headers are reached through a folder that holds only
  # boost/: the host's include folder itself would put the host's C library first.
  if [[ -z "$boost_dir" ]]; then
    for dir in /usr/include /usr/local/include /opt/homebrew/include; do
      [[ -f "$dir/boost/json/src.hpp" ]] && { boost_dir="$dir"; break; }
    done
  fi
  boost=()
  if [[ -n "$boost_dir" ]]; then
    if [[ -z "$work" ]]; then
      work="$(mktemp -d)"
      trap 'rm -rf "$work"' EXIT
    fi
    mkdir -p "$work/boost-include"
    ln -sfn "$boost_dir/boost" "$work/boost-include/boost"
    boost=(-isystem "$work/boost-include")
  fi
  sdk_common=(-isysroot "$sdk_path" -stdlib=libc++ "${sdk_libcxx[@]}" "${boost[@]}" "${warnings[@]}")
  pass_b=("${common[@]}" "${apple[@]}" "${sdk_common[@]}")
  # arm64 Macs start at macOS 11, whatever the minimum for x86_64.
  pass_c=("${common[@]}" -target arm64-apple-macos11 -Werror=unguarded-availability-new
          -Werror=unguarded-availability "${sdk_common[@]}")
  passes=(B C)
else
  sdk="$here/sdk"
  pass_a=("${common[@]}" -fobjc-runtime=macosx-11.0 -stdlib=libc++ -isystem "$sdk"
          "${warnings[@]}")

  # Debian's libc++ is built with Apple's availability rules switched off: its __config_site
  # defines _LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS. A copy without that line, found
  # first, switches them on. libc++ on an Apple target also includes <xlocale.h>, which
  # glibc lacks; glibc declares the same locale functions in <locale.h> and friends.
  libcxx_dir="$("$clang" -stdlib=libc++ -E -x c++ - -v </dev/null 2>&1 |
                sed -n 's|^ *\(/.*/c++/v1\)$|\1|p' | head -n 1)"
  if [[ -z "$libcxx_dir" || ! -f "$libcxx_dir/__config_site" ]]; then
    echo "libc++ headers not found (install libc++-dev and libc++abi-dev)" >&2
    exit 1
  fi
  if [[ -z "$work" ]]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
  fi
  apple_libcxx="$work/apple-libcxx"
  mkdir -p "$apple_libcxx"
  grep -v '_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS' "$libcxx_dir/__config_site" \
    >"$apple_libcxx/__config_site.new"
  mv "$apple_libcxx/__config_site.new" "$apple_libcxx/__config_site"
  printf '%s\n' '// Stand-in for the Apple C library header that libc++ includes on Apple targets.' \
    '#pragma once' '#include <locale.h>' '#include <stdlib.h>' '#include <wchar.h>' \
    >"$apple_libcxx/xlocale.h"

  # The C library: Debian's glibc, as g++ lists it (without GCC's own C++ and builtin
  # headers; clang has its own builtins).
  c_includes=()
  while IFS= read -r dir; do
    case "$dir" in
      */c++/*|*/gcc/*) ;;
      *) c_includes+=(-isystem "$dir") ;;
    esac
  done < <(g++ -E -x c++ - -v </dev/null 2>&1 |
           sed -n '/#include <...> search starts here:/,/End of search list./p' |
           sed -e '1d' -e '$d' -e 's/^ *//')
  # On Apple targets clang predefines __nonnull and __nullable, which glibc uses as names;
  # <cwchar> wants the GNU declarations.
  pass_b=("${common[@]}" "${apple[@]}" -nostdinc++ -isystem "$sdk" -isystem "$apple_libcxx"
          -isystem "$libcxx_dir" "${c_includes[@]}" -U__nonnull -U__nullable -D_GNU_SOURCE
          "${warnings[@]}")
  passes=(A B)
fi

# pass file -> prints clang's diagnostics, returns its status (0 for a pass a file skips)
run_pass() {
  local name="$1" file="$2"
  case "$name:$file" in
    A:*.mm) "$clang" "${objc[@]}" "${pass_a[@]}" "$file" 2>&1 ;;
    A:*) return 0 ;;
    B:*.mm) "$clang" "${objc[@]}" "${pass_b[@]}" "$file" 2>&1 ;;
    B:*) "$clang" -x c++ "${pass_b[@]}" "$file" 2>&1 ;;
    C:*.mm) "$clang" "${objc[@]}" "${pass_c[@]}" "$file" 2>&1 ;;
    C:*) "$clang" -x c++ "${pass_c[@]}" "$file" 2>&1 ;;
  esac
}

applies() {  # pass file -> whether the pass checks this kind of file
  [[ "$1" != A || "$2" == *.mm ]]
}

check() {
  local status=0 file out p
  for file in "$@"; do
    for p in "${passes[@]}"; do
      applies "$p" "$file" || continue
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

# Reads clang's output and prints "LINE<TAB>error text | its notes" for every error, LINE being where it
# belongs in the file named `base`: its own line, or for an error inside a header, the last
# line of `base` among the notes that follow it ("in instantiation of ... requested here"),
# or "-" when it belongs to no line of `base`.
attribute_errors() {
  local base="$1"
  awk -v base="$base" '
    # The line in `base` that a diagnostic line stands at, or "" when it stands elsewhere.
    function lineIn(text,    parts) {
      split(text, parts, ":")
      if (parts[1] == base || substr(parts[1], length(parts[1]) - length(base)) == "/" base)
        return parts[2]
      return ""
    }
    function flush() {
      if (pending != "") print (line == "" ? "-" : line) "\t" pending
      pending = ""; line = ""
    }
    /:[0-9]+:[0-9]+: (fatal )?error: / { flush(); pending = $0; line = lineIn($0); own = line != ""; next }
    /:[0-9]+:[0-9]+: (warning|remark): / { flush(); next }
    /:[0-9]+:[0-9]+: note: / {
      if (pending == "") next
      if (!own && lineIn($0) != "") line = lineIn($0)
      # The notes belong to the report: a deleted constructor inside make_shared is named
      # only in a note about the candidate that failed.
      note = $0; sub(/^.*: note: /, "", note); pending = pending " | " note
      next
    }
    END { flush() }
  '
}

planted() {
  local file="$1" status=0 p out base errors
  base="$(basename "$file")"
  for p in "${passes[@]}"; do
    if out="$(run_pass "$p" "$file")"; then
      echo "FAIL pass $p: the planted mistakes compiled cleanly"
      status=1
      continue
    fi
    errors="$(attribute_errors "$base" <<<"$out")"
    # Every mistake marked for this pass is reported on its own line.
    local expected_lines=() line text want here alternative found
    while IFS=: read -r line text; do
      want="${text# }"
      expected_lines+=("$line")
      here="$(awk -F '\t' -v l="$line" '$1 == l' <<<"$errors")"
      found=""
      while [[ -n "$want" ]]; do  # any one of the wordings separated by " || "
        alternative="${want%% || *}"
        grep -qF -- "$alternative" <<<"$here" && found="$alternative"
        [[ "$alternative" == "$want" ]] && break
        want="${want#* || }"
      done
      want="${text# }"
      if [[ -n "$found" ]]; then
        echo "ok   pass $p  line $line reported: $found"
      else
        echo "FAIL pass $p  line $line not reported: $want"
        status=1
      fi
    done < <(grep -n "// expect-error([ABC]*$p[ABC]*):" "$file" |
             sed -E 's|^([0-9]+):.*// expect-error\([ABC]+\)|\1|')
    # And nothing else is an error: no mistake may hide behind an unrelated failure.
    local where diag
    while IFS=$'\t' read -r where diag; do
      [[ -z "$diag" ]] && continue
      if [[ " ${expected_lines[*]} " != *" $where "* ]]; then
        echo "FAIL pass $p  unexpected error: $diag"
        status=1
      fi
    done <<<"$errors"
  done
  return $status
}

case "$mode" in
  check) [[ $# -ge 1 ]] || usage; check "$@" ;;
  planted) [[ $# -eq 1 ]] || usage; planted "$1" ;;
  *) usage ;;
esac
