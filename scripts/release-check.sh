#!/usr/bin/env bash
# Checks a release folder that scripts/release.sh wrote (default dist/):
# - SHA256SUMS lists every file, and each matches;
# - every macOS program (in the archive and in the darwin npm packages) is universal with
#   both slices, each declaring its minimum macOS, the bridge embedding our Info.plist, and
#   each slice's code signature verifying (scripts/macho-check.py);
# - every Windows program (in the zip and in the win32 npm package) is a PE32+ x86-64 program
#   needing only libraries Windows ships (scripts/windows-check.sh); the zip is reproducible;
#   the zip's bridge says the version under wine;
# - one version: the project's, every package's, the client's optional dependencies, the
#   Linux bridge's --version and ready.version;
# - the npm tarballs installed offline into new projects for darwin/arm64, darwin/x64,
#   linux/x64 and win32/x64 find the right program, on Linux Bridge.start() starts it, and an
#   app packed with @electron/asar finds it unpacked (clients/node/test/release/).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
root="$PWD"
dist="$(realpath "${1:-dist}")"
version="$(sed -n 's/^project(trelmo-bridge VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)"
plist="$root/src/bluetooth/macos/Info.plist"
min_x86="$(sed -n 's/^set(CMAKE_OSX_DEPLOYMENT_TARGET "\([^"]*\)".*/\1/p' CMakeLists.txt)"
python="$(command -v /usr/bin/python3 || command -v python3)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; status=1; }

echo "== $dist: the files and their sums =="
mac="trelmo-bridge-$version-macos-universal.tar.gz"
linux="trelmo-bridge-$version-linux-x86_64.tar.gz"
windows="trelmo-bridge-$version-windows-x86_64.zip"
npm_files=("trelmo-bridge-client-$version.tgz" "trelmo-bridge-darwin-arm64-$version.tgz"
           "trelmo-bridge-darwin-x64-$version.tgz" "trelmo-bridge-linux-x64-$version.tgz"
           "trelmo-bridge-win32-x64-$version.tgz")
want="$(printf '%s\n' "$mac" "$linux" "$windows" "${npm_files[@]}" SHA256SUMS | LC_ALL=C sort)"
got="$(find "$dist" -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)"
if [[ "$got" == "$want" ]]; then
  ok "dist holds: $(tr '\n' ' ' <<<"$got")"
else
  fail "dist holds: $(tr '\n' ' ' <<<"$got"); expected: $(tr '\n' ' ' <<<"$want")"
fi
listed="$(awk '{ print $2 }' "$dist/SHA256SUMS" 2>/dev/null | sed 's/^\*//' | LC_ALL=C sort)"
if [[ "$listed" == "$(grep -vx SHA256SUMS <<<"$want")" ]] &&
   (cd "$dist" && sha256sum -c --quiet SHA256SUMS); then
  ok "SHA256SUMS lists every file and each matches"
else
  fail "SHA256SUMS does not cover every file, or a sum differs"
fi

echo "== the archives are reproducible: sorted, owner 0, the last commit's time, gzip -n =="
epoch="$(git log -1 --format=%ct)"
want_time="$(date -u -d "@$epoch" '+%F %T')"
for file in "$mac" "$linux"; do
  listing="$(TZ=UTC tar -tzv --numeric-owner --full-time -f "$dist/$file")"
  names="$(awk '{ print $6 }' <<<"$listing")"
  owners="$(awk '{ print $2 }' <<<"$listing" | sort -u | tr '\n' ' ')"
  times="$(awk '{ print $4 " " $5 }' <<<"$listing" | sort -u | tr '\n' ' ')"
  # gzip's header: no file name (flag 8 of byte 3) and no time (bytes 4 to 7).
  header="$(od -An -tx1 -N8 "$dist/$file" | tr -d ' \n')"
  if [[ -n "$names" && "$names" == "$(LC_ALL=C sort <<<"$names")" && "$owners" == "0/0 " &&
        "$times" == "$want_time " && "${header:6:2}" == 00 && "${header:8:8}" == 00000000 ]]; then
    ok "$file: entries sorted, owner 0/0, all at $want_time UTC, gzip without name or time"
  else
    fail "$file: not reproducible (owners $owners; times $times; gzip header $header)"
  fi
done

# The zip: entries sorted, every time the last commit's (UTC, to the 2 s of a zip's clock), no
# owner fields (zip -X).
"$python" - "$dist/$windows" "$epoch" <<'EOF' || status=1
import sys, time, zipfile
path, epoch = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path) as z:
    infos = z.infolist()
names = [i.filename for i in infos]
times = {time.mktime(i.date_time + (0, 0, -1)) - time.timezone for i in infos}
extras = [i.filename for i in infos if i.extra]
good = bool(names) and names == sorted(names) and all(abs(t - epoch) <= 2 for t in times) and not extras
print(f"{'ok  ' if good else 'FAIL'} {path.rsplit('/', 1)[-1]}: entries {'' if names == sorted(names) else 'not '}sorted,"
      f" times {sorted(time.strftime('%F %T', time.gmtime(t)) for t in times)} UTC, extra fields on {extras or 'none'}")
sys.exit(0 if good else 1)
EOF

echo "== the macOS programs: slices, minimum macOS, Info.plist, signatures =="
mkdir -p "$work/mac" "$work/linux"
tar -xzf "$dist/$mac" -C "$work/mac" --strip-components=1 || fail "cannot unpack $mac"
tar -xzf "$dist/$linux" -C "$work/linux" --strip-components=1 || fail "cannot unpack $linux"
slices=(--slice "x86_64:$min_x86" --slice arm64:11.0)
"$python" scripts/macho-check.py "${slices[@]}" --plist "$plist" "$work/mac/trelmo-bridge" || status=1
"$python" scripts/macho-check.py "${slices[@]}" --no-plist "$work/mac/trelmo-replay" \
  "$work/mac/trelmo-timeline" || status=1
for cpu in arm64 x64; do
  dir="$work/npm-darwin-$cpu"
  mkdir -p "$dir"
  tar -xzf "$dist/trelmo-bridge-darwin-$cpu-$version.tgz" -C "$dir"
  if cmp -s "$dir/package/bin/trelmo-bridge" "$work/mac/trelmo-bridge"; then
    ok "trelmo-bridge-darwin-$cpu holds the archive's universal trelmo-bridge"
  else
    fail "trelmo-bridge-darwin-$cpu's bin/trelmo-bridge differs from the archive's"
  fi
  "$python" scripts/macho-check.py "${slices[@]}" --plist "$plist" "$dir/package/bin/trelmo-bridge" ||
    status=1
done

echo "== the Windows programs: PE32+ x86-64, only system libraries =="
mkdir -p "$work/windows" "$work/npm-win32"
"$python" -m zipfile -e "$dist/$windows" "$work/windows" || fail "cannot unpack $windows"
winprograms=("$work/windows/${windows%.zip}"/{trelmo-bridge,trelmo-replay,trelmo-timeline}.exe)
scripts/windows-check.sh "${winprograms[@]}" || status=1
tar -xzf "$dist/trelmo-bridge-win32-x64-$version.tgz" -C "$work/npm-win32"
if cmp -s "$work/npm-win32/package/bin/trelmo-bridge.exe" "${winprograms[0]}"; then
  ok "trelmo-bridge-win32-x64 holds the zip's trelmo-bridge.exe"
else
  fail "trelmo-bridge-win32-x64's bin/trelmo-bridge.exe differs from the zip's"
fi

echo "== one version: $version =="
for file in "${npm_files[@]}"; do
  tar -xzf "$dist/$file" -C "$work" --to-stdout package/package.json >"$work/$file.json" ||
    fail "$file holds no package/package.json"
done
node - "$version" "$work" "${npm_files[@]}" <<'EOF' || status=1
const [version, work, ...files] = process.argv.slice(2);
const { readFileSync } = await import('node:fs');
let failed = false;
const check = (good, text) => { console.log(`${good ? 'ok  ' : 'FAIL'} ${text}`); failed ||= !good; };
const manifests = files.map((file) => JSON.parse(readFileSync(`${work}/${file}.json`, 'utf8')));
for (const m of manifests) check(m.version === version, `${m.name} is version ${m.version}`);
const client = manifests.find((m) => m.name === 'trelmo-bridge-client');
const platforms = manifests.filter((m) => m !== client);
const want = Object.fromEntries(platforms.map((m) => [m.name, version]).sort());
const named = Object.fromEntries(Object.entries(client?.optionalDependencies ?? {}).sort());
check(JSON.stringify(named) === JSON.stringify(want), `the client's optional dependencies: ${JSON.stringify(named)}`);
for (const m of platforms) {
  const [, os, cpu] = /^trelmo-bridge-(\w+)-(\w+)$/.exec(m.name) ?? [];
  check(JSON.stringify([m.os, m.cpu]) === JSON.stringify([[os], [cpu]]), `${m.name} is for os ${m.os}, cpu ${m.cpu}`);
}
process.exit(failed ? 1 : 0);
EOF
said="$("$work/linux/trelmo-bridge" --version 2>&1)"
[[ "$said" == "trelmo-bridge $version" ]] && ok "the Linux bridge's --version: $said" ||
  fail "the Linux bridge's --version says: $said"
ready="$(env -u TRELMO_SIM_WORLD -u TRELMO_STACK "$work/linux/trelmo-bridge" </dev/null 2>/dev/null | head -n 1)"
ready_version="$(node -e 'console.log(JSON.parse(process.argv[1]).version)' "$ready" 2>/dev/null)"
[[ "$ready_version" == "$version" ]] && ok "the Linux bridge's ready.version: $ready_version" ||
  fail "the Linux bridge's ready says: $ready"

# The Windows bridge's --version under wine: written to a file, as wine's services, started by
# the first program of a prefix, would hold a pipe open. The prefix of scripts/windows.sh when
# there is one (a new one takes about 10 s); its server is ended afterwards.
if command -v wine >/dev/null; then
  prefix="$root/build-windows-x86_64/wineprefix"
  [[ -d "$prefix" ]] || prefix="$work/wineprefix"
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    timeout 120 wine "${winprograms[0]}" --version >"$work/exe-version" 2>/dev/null </dev/null
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null
  said="$(tr -d '\r' <"$work/exe-version")"
  [[ "$said" == "trelmo-bridge $version" ]] && ok "the Windows bridge's --version under wine: $said" ||
    fail "the Windows bridge's --version under wine says: $said"
else
  fail "no wine to run the Windows bridge (scripts/setup.sh installs it)"
fi

echo "== the npm packages installed offline, and in a packed Electron app =="
(cd clients/node && npx tsc -p tsconfig.json &&
  TRELMO_DIST="$dist" node --test --test-reporter=spec build/test/release/*.test.js) || status=1

[[ $status -eq 0 ]] && echo "release-check: $dist checked" || echo "release-check: $dist has faults"
exit $status
