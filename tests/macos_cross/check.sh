#!/usr/bin/env bash
# Checks one Mach-O program built for macOS against the SDK it was linked with, without a
# Mac: what it declares (architecture, minimum macOS), what it loads (exactly the expected
# libraries), what it embeds (the Info.plist), and that everything it needs from the system
# exists there (every undefined symbol exported by a stub of the SDK, every Objective-C
# selector it sends declared in the SDK's headers or implemented by its own classes).
#
#   check.sh --sdk DIR --arch x86_64|arm64 --min VERSION --libs "NAME ..." \
#            [--plist FILE] [--allow-selector SEL]... PROGRAM
#
# --libs names the libraries the program must load, and no others: a framework by its name
# (IOBluetooth), a library of /usr/lib by its name without version (libobjc, libc++,
# libSystem, libedit). --plist: the file the program's __TEXT,__info_plist section must
# equal byte for byte; without it, the program must have no such section.
# --allow-selector: a selector sent that no header declares (an undocumented method).
#
# Prints one line per check, "ok" or "FAIL" with what differs; exits 1 when any fails.
# Needs llvm-objdump, llvm-nm, llvm-otool, llvm-objcopy (versioned names are found too)
# and clang++ for the selector check.
set -uo pipefail

usage() {
  echo "usage: $0 --sdk DIR --arch ARCH --min VERSION --libs \"NAME ...\" [--plist FILE]" \
       "[--allow-selector SEL]... PROGRAM" >&2
  exit 2
}

sdk="" arch="" min="" libs="" plist="" allowed=()
while [[ $# -gt 1 ]]; do
  case "$1" in
    --sdk) sdk="$2"; shift 2 ;;
    --arch) arch="$2"; shift 2 ;;
    --min) min="$2"; shift 2 ;;
    --libs) libs="$2"; shift 2 ;;
    --plist) plist="$2"; shift 2 ;;
    --allow-selector) allowed+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
[[ $# -eq 1 && -n "$sdk" && -n "$arch" && -n "$min" && -n "$libs" ]] || usage
program="$1"
[[ -f "$program" ]] || { echo "FAIL no such program: $program" >&2; exit 1; }

tool() {  # the LLVM tool by its plain or its versioned name
  local name
  for name in "$1" "$1-14" "$1-15" "$1-16"; do
    if command -v "$name" >/dev/null 2>&1; then echo "$name"; return; fi
  done
  echo "missing LLVM tool: $1 (Debian package llvm)" >&2
  exit 2
}
objdump="$(tool llvm-objdump)" nm="$(tool llvm-nm)" otool="$(tool llvm-otool)"
objcopy="$(tool llvm-objcopy)"
clangxx="${TRELMO_CLANGXX:-clang++}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
ok() { echo "ok   $(basename "$program") ($arch): $*"; }
fail() { echo "FAIL $(basename "$program") ($arch): $*"; failed=1; }

headers="$("$objdump" --macho --private-headers "$program" 2>&1)" || {
  fail "not a Mach-O program: $headers"
  exit 1
}

# Architecture: one slice, an executable of the expected CPU.
want_cpu="$([[ "$arch" == arm64 ]] && echo ARM64 || echo X86_64)"
read -r _ cpu _ _ filetype _ < <(awk '/^ *MH_MAGIC/ { print; exit }' <<<"$headers")
if [[ "$cpu" == "$want_cpu" && "$filetype" == EXECUTE ]]; then
  ok "architecture $cpu, an executable"
else
  fail "architecture ${cpu:-none}, file type ${filetype:-none}; expected $want_cpu, EXECUTE"
fi

# Minimum macOS: LC_VERSION_MIN_MACOSX (older targets) or LC_BUILD_VERSION for macOS.
declared="$(awk '
  /cmd LC_VERSION_MIN_MACOSX/ { inmin = 1; next }
  /cmd LC_BUILD_VERSION/ { inbuild = 1; next }
  /cmd / { inmin = 0; inbuild = 0 }
  inmin && $1 == "version" { print "macos " $2 }
  inbuild && $1 == "platform" { platform = $2 }
  inbuild && $1 == "minos" { print (platform == "1" || platform == "MACOS" || platform == "macos" ? "macos " : platform " ") $2 }
' <<<"$headers")"
if [[ "$declared" == "macos $min" ]]; then
  ok "minimum macOS $min"
else
  fail "declares ${declared:-no minimum OS}; expected macos $min"
fi

# Linked libraries: exactly the expected ones.
loaded="$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB/ { want = 1; next }
               want && $1 == "name" { print $2; want = 0 }' <<<"$headers")"
short_names() {  # install names -> IOBluetooth, libobjc, ...
  sed -E -e 's|.*/||' -e 's|\.dylib$||' -e 's|\..*$||' | sort -u
}
got="$(short_names <<<"$loaded" | tr '\n' ' ' | sed 's/ $//')"
want="$(tr ' ' '\n' <<<"$libs" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')"
if [[ "$got" == "$want" ]]; then
  ok "loads exactly: $got"
else
  extra="$(comm -23 <(tr ' ' '\n' <<<"$got") <(tr ' ' '\n' <<<"$want") | tr '\n' ' ')"
  missing="$(comm -13 <(tr ' ' '\n' <<<"$got") <(tr ' ' '\n' <<<"$want") | tr '\n' ' ')"
  fail "loads ${got:-nothing}; unexpected: ${extra:-none}; missing: ${missing:-none}"
fi

# The embedded Info.plist.
if "$objcopy" --dump-section "__TEXT,__info_plist=$work/info.plist" "$program" \
     "$work/copy" 2>/dev/null; then
  if [[ -z "$plist" ]]; then
    fail "embeds an Info.plist, and none was expected"
  elif cmp -s "$work/info.plist" "$plist"; then
    ok "embedded Info.plist equals $(basename "$plist")"
  else
    fail "embedded Info.plist differs from $plist"
  fi
elif [[ -n "$plist" ]]; then
  fail "embeds no Info.plist (__TEXT,__info_plist)"
else
  ok "embeds no Info.plist"
fi

# What the SDK's stubs export, by install name, and which libraries each re-exports. Every
# .tbd document (libSystem.tbd holds many) is read: symbols, and the names Objective-C
# classes, metaclasses, exception types and instance variables get.
find "$sdk" -name '*.tbd' -print0 | xargs -0 cat | awk -v out="$work" '
  function emit(list,   n, i, items, name) {
    gsub(/[\[\]\047"]/, " ", list)
    n = split(list, items, /[ ,]+/)
    for (i = 1; i <= n; i++) {
      name = items[i]
      if (name == "") continue
      if (kind == "symbols" || kind == "weak-symbols" || kind == "thread-local-symbols")
        print install "\t" name > (out "/exports")
      else if (kind == "objc-classes") {
        print install "\t_OBJC_CLASS_$_" name > (out "/exports")
        print install "\t_OBJC_METACLASS_$_" name > (out "/exports")
      } else if (kind == "objc-eh-types")
        print install "\t_OBJC_EHTYPE_$_" name > (out "/exports")
      else if (kind == "objc-ivars")
        print install "\t_OBJC_IVAR_$_" name > (out "/exports")
      else if (kind == "libraries" && section == "reexported-libraries")
        print install "\t" name > (out "/reexports")
    }
  }
  /^--- / { section = ""; install = ""; inlist = 0; next }
  /^install-name:/ { install = $2; gsub(/\047/, "", install); next }
  /^[a-z-]+:/ { section = $1; sub(/:$/, "", section); inlist = 0 }
  section == "exports" || section == "reexports" || section == "reexported-libraries" {
    line = $0
    if (match(line, /^ *(- )? *[a-z-]+: */)) {
      key = substr(line, RSTART, RLENGTH); sub(/^ *(- )? */, "", key); sub(/: *$/, "", key)
      kind = key; line = substr(line, RSTART + RLENGTH)
      if (kind == "targets") { inlist = 0; next }
      if (line ~ /^\[/) inlist = 1
    }
    if (inlist) {
      emit(line)
      if (line ~ /\]/) inlist = 0
    }
  }
'
touch "$work/exports" "$work/reexports"
# The libraries the program loads and everything they re-export, transitively.
printf '%s\n' $loaded >"$work/reach"
while :; do
  before="$(wc -l <"$work/reach")"
  awk -F '\t' 'NR == FNR { have[$1] = 1; next } ($1 in have) { print $2 }' \
    "$work/reach" "$work/reexports" >>"$work/reach"
  sort -u -o "$work/reach" "$work/reach"
  [[ "$(wc -l <"$work/reach")" == "$before" ]] && break
done
awk -F '\t' 'NR == FNR { have[$1] = 1; next } ($1 in have) { print $2 }' \
  "$work/reach" "$work/exports" | sort -u >"$work/provided"

"$nm" -u "$program" | sed '/^$/d' | sort -u >"$work/undefined"
unprovided="$(comm -23 "$work/undefined" "$work/provided")"
if [[ -z "$unprovided" ]]; then
  ok "$(wc -l <"$work/undefined") undefined symbols, each exported by a loaded library's stub"
else
  fail "undefined symbols no loaded library's stub exports: $(tr '\n' ' ' <<<"$unprovided")"
fi

# Objective-C selectors sent: each declared in the SDK's headers or implemented by one of the
# program's own classes (its method lists), or explicitly allowed.
"$otool" -v -s __DATA __objc_selrefs "$program" 2>/dev/null |
  sed -n 's/^[0-9a-f]* *__TEXT:__[a-z_]*:\(.*\)$/\1/p' | sort -u >"$work/sent"
"$objdump" --macho --objc-meta-data "$program" 2>/dev/null |
  awk '$1 == "name" && NF == 3 { print $3 }' | sort -u >"$work/own"
printf '%s\n' "${allowed[@]}" | sed '/^$/d' | sort -u >"$work/allowed"
comm -23 "$work/sent" "$work/own" | comm -23 - "$work/allowed" >"$work/to-declare"
sent_count="$(wc -l <"$work/sent")"
if [[ ! -s "$work/to-declare" ]]; then
  ok "$sent_count selectors sent, none needing a declaration of the SDK"
else
  {
    echo '#import <Foundation/Foundation.h>'
    echo '#import <IOBluetooth/IOBluetooth.h>'
    echo '#import <CoreBluetooth/CoreBluetooth.h>'
    echo 'void selectorsSent(void);'
    echo 'void selectorsSent(void) {'
    awk '{ print "  (void)@selector(" $0 ");" }' "$work/to-declare"
    echo '}'
  } >"$work/selectors.mm"
  # clang reports each selector no header declares on the line of its @selector.
  out="$("$clangxx" -fsyntax-only -x objective-c++ -target "$arch-apple-macos$min" \
           -isysroot "$sdk" -nostdinc++ -isystem "$sdk/usr/include/c++/v1" -fobjc-arc \
           -Wno-everything -Werror=undeclared-selector "$work/selectors.mm" 2>&1)"
  undeclared="$(grep -o "selectors.mm:[0-9]*:[0-9]*: error: undeclared selector '[^']*'" <<<"$out" |
                sed "s/.*'\(.*\)'/\1/" | sort -u)"
  if grep -q 'fatal error' <<<"$out"; then
    fail "the SDK's headers could not be read: $(grep 'fatal error' <<<"$out" | head -n 1)"
  elif [[ -z "$undeclared" ]]; then
    ok "$sent_count selectors sent, each declared by the SDK or our own classes" \
       "($(($(wc -l <"$work/to-declare"))) checked against the SDK's headers)"
  else
    fail "selectors sent that neither the SDK's headers nor our classes declare:" \
         "$(tr '\n' ' ' <<<"$undeclared")"
  fi
fi

exit $failed
