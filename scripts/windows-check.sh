#!/usr/bin/env bash
# Checks Windows programs as a user gets them: each FILE is a 64-bit x86-64 Windows program
# (PE32+) that needs only libraries Windows ships, so it runs copied on its own.
#
#   windows-check.sh FILE...
#
# Prints one line per file; exit status 1 when any fails. Needs mingw-w64's objdump
# (binutils-mingw-w64-x86-64, which the mingw-w64 compilers bring).
set -uo pipefail
objdump=x86_64-w64-mingw32-objdump
status=0
for exe in "$@"; do
  name="$(basename "$exe")"
  headers="$("$objdump" -p "$exe" 2>&1)"
  # PE32+ has the optional header's magic 0x20b; the machine x86-64 is the format pei-x86-64.
  if ! grep -q 'file format pei-x86-64' <<<"$headers" || ! grep -qE '^Magic[[:space:]]+020b' <<<"$headers"; then
    echo "FAIL $name is not a PE32+ x86-64 program"
    status=1
    continue
  fi
  imports="$(sed -n 's/^\tDLL Name: //p' <<<"$headers" | sort -uf | tr '\n' ' ')"
  foreign=""
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | ws2_32.dll | bthprops.cpl | advapi32.dll | user32.dll) ;;
      *) foreign+="$dll " ;;
    esac
  done
  if [[ -n "$foreign" ]]; then
    echo "FAIL $name needs ${foreign% }, which Windows does not ship"
    status=1
  else
    echo "ok   $name is PE32+ x86-64 and imports only ${imports% }"
  fi
done
exit $status
