#!/usr/bin/env bash
# Builds a release of trelmo-bridge into dist/ and checks it (scripts/release-check.sh):
#
#   trelmo-bridge-<version>-macos-universal.tar.gz  the programs as universal x86_64 + arm64
#                                                   files, each slice signed ad hoc by the linker
#   trelmo-bridge-<version>-linux-x86_64.tar.gz     the programs for Linux x86_64
#   trelmo-bridge-<version>-windows-x86_64.zip      the programs for 64-bit Windows (.exe); a zip,
#                                                   which Windows opens itself (Explorer, and
#                                                   Expand-Archive in PowerShell)
#   trelmo-bridge-client-<version>.tgz              the Node client, naming the platform
#                                                   packages as optional dependencies
#   trelmo-bridge-{darwin-x64,darwin-arm64,linux-x64,win32-x64}-<version>.tgz
#                                                   the platform packages (both macOS ones
#                                                   hold the universal bridge)
#   SHA256SUMS                                      over all of them
#
# The version is the CMake project's. The archives are reproducible from the same programs:
# entries sorted, owner and group 0, times of the last commit, gzip without name or time.
# The macOS programs come from the build folders of scripts/macos-cross.sh (build-macos-x86_64,
# build-macos-arm64; made here when missing), the Linux ones from build/ (scripts/test.sh's;
# made with preset ci when missing), the Windows ones from build-windows-x86_64/ (scripts/windows.sh's,
# made with preset windows-x86_64 when missing). Needs the macOS SDK archive as
# scripts/macos-cross.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

scripts/setup.sh
version="$(sed -n 's/^project(trelmo-bridge VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)"
[[ -n "$version" ]] || { echo "release: no project(trelmo-bridge VERSION ...) in CMakeLists.txt" >&2; exit 1; }
epoch="$(git log -1 --format=%ct)"
export SOURCE_DATE_EPOCH="$epoch"
echo "== release $version (times of the last commit: $(date -u -d "@$epoch" +%FT%TZ)) =="

programs=(trelmo-bridge trelmo-replay trelmo-timeline)
if command -v ccache >/dev/null; then
  for lang in C CXX OBJCXX; do
    var="CMAKE_${lang}_COMPILER_LAUNCHER"
    [[ -n "${!var:-}" ]] || export "$var=ccache"
  done
fi

echo "== the Linux programs (build/) =="
# build/ as it is (scripts/test.sh's, preset default or ci), or made with preset ci; an
# optimised build that links the C++ runtime in (it runs on any glibc Linux of its age).
[[ -f build/CMakeCache.txt ]] || cmake --preset ci >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" build/CMakeCache.txt; }
if [[ ! "$(cache CMAKE_BUILD_TYPE)" =~ ^(Release|RelWithDebInfo)$ || "$(cache TRELMO_STATIC_RUNTIME)" != ON ]]; then
  echo "release: build/ is a $(cache CMAKE_BUILD_TYPE) build with TRELMO_STATIC_RUNTIME" \
       "$(cache TRELMO_STATIC_RUNTIME); release from a build of preset ci (rm -rf build)" >&2
  exit 1
fi
cmake --build build --target "${programs[@]}"

echo "== the macOS programs (build-macos-x86_64, build-macos-arm64) =="
# The SDK archive: TRELMO_MACOS_SDK_ARCHIVE, else ../shared beside the repository, else the
# toolchain's default (cmake/macos-cross.cmake), which says where it looked.
shared_sdk="$root/../shared/macos-sdk/MacOSX11.3.sdk.tar.xz"
if [[ -z "${TRELMO_MACOS_SDK_ARCHIVE:-}" && -z "${TRELMO_MACOS_SDK:-}" && -f "$shared_sdk" ]]; then
  TRELMO_MACOS_SDK_ARCHIVE="$(realpath "$shared_sdk")"
  export TRELMO_MACOS_SDK_ARCHIVE
fi
for arch in x86_64 arm64; do
  [[ -f "build-macos-$arch/CMakeCache.txt" ]] || cmake --preset "macos-$arch" >/dev/null
  cmake --build "build-macos-$arch" --target "${programs[@]}"
done

echo "== the Windows programs (build-windows-x86_64) =="
[[ -f build-windows-x86_64/CMakeCache.txt ]] || cmake --preset windows-x86_64 >/dev/null
cmake --build build-windows-x86_64 --target "${programs[@]}"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
rm -rf dist
mkdir -p dist

# archive NAME: dist/NAME.tar.gz of the folder $stage/NAME.
archive_folder() {
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
      --mode='u+rwX,go+rX,go-w' --format=gnu -cf - "$1" | gzip -n -9 >"dist/$1.tar.gz"
  echo "dist/$1.tar.gz"
}

# The README of an archive: what it holds and how to check it.
readme() {
  local platform="$1" extra="$2"
  cat <<EOF
trelmo-bridge $version for $platform

  trelmo-bridge    the bridge a host app starts (see the project's README and docs/protocol.md)
  trelmo-replay    plays a recorded trace back as a simulated world
  trelmo-timeline  draws a trace as a timeline page

$extra
Check the download against SHA256SUMS of the release: sha256sum -c SHA256SUMS
EOF
}

lipo="$(command -v llvm-lipo || command -v llvm-lipo-14)"
mac="trelmo-bridge-$version-macos-universal"
mkdir -p "$stage/$mac"
for program in "${programs[@]}"; do
  # lipo keeps each slice byte for byte, its signature with it.
  "$lipo" -create "build-macos-x86_64/$program" "build-macos-arm64/$program" \
    -output "$stage/$mac/$program"
  chmod 755 "$stage/$mac/$program"
done
readme "macOS 10.13 or later (x86_64) and macOS 11 or later (arm64)" \
"Each program is a universal file (x86_64 and arm64). Each slice carries the linker's ad-hoc
signature: enough for a Mac to run it, no Developer ID and no notarization. Downloaded with a
browser the files are quarantined: xattr -d com.apple.quarantine trelmo-bridge. An app that
ships the bridge signs it with its own identity in its signing step.
" >"$stage/$mac/README.txt"
archive_folder "$mac"

linux="trelmo-bridge-$version-linux-x86_64"
mkdir -p "$stage/$linux"
for program in "${programs[@]}"; do
  # The debug information stays in the build; C++ runtime and Boost.JSON are linked in.
  strip -o "$stage/$linux/$program" "build/$program"
  chmod 755 "$stage/$linux/$program"
done
readme "Linux x86_64 (glibc)" \
"On Linux the bridge runs by default on its simulated world (a world file in TRELMO_SIM_WORLD,
else the built-in one): for developing and testing host apps.
" >"$stage/$linux/README.txt"
archive_folder "$linux"

windows="trelmo-bridge-$version-windows-x86_64"
mkdir -p "$stage/$windows"
for program in "${programs[@]}"; do
  # Linked statically: each program needs only what Windows ships (scripts/windows-check.sh).
  x86_64-w64-mingw32-strip -o "$stage/$windows/$program.exe" "build-windows-x86_64/$program.exe"
done
readme "64-bit Windows 10 or later (x86_64)" \
"The programs are trelmo-bridge.exe, trelmo-replay.exe and trelmo-timeline.exe: each one file,
needing nothing beside it. They are not signed: SmartScreen may warn on the first start of a
downloaded copy (More info, Run anyway), or unblock it: Unblock-File trelmo-bridge.exe. On
Windows the bridge uses the Windows Bluetooth stack (--stack windows); --stack sim runs it on
the simulated world. A host connects over the standard streams or a named pipe
(--socket \\\\.\\pipe\\NAME). Check the download in PowerShell:
  Get-FileHash -Algorithm SHA256 trelmo-bridge-$version-windows-x86_64.zip
" | sed 's/$/\r/' >"$stage/$windows/README.txt"
chmod 755 "$stage/$windows"/*.exe
chmod 644 "$stage/$windows/README.txt"
# A zip with sorted entries, each at the last commit's time (zip keeps local time: UTC here).
(cd "$stage" && find "$windows" -print | LC_ALL=C sort >"$stage/zip-list" &&
  find "$windows" -exec touch -h -d "@$epoch" {} + &&
  TZ=UTC zip -X -D -q -9 "$root/dist/$windows.zip" -@ <"$stage/zip-list")
echo "dist/$windows.zip"

echo "== the npm packages =="
(cd clients/node && npm run build --silent)
client_tarball="$(cd clients/node && npm pack --ignore-scripts --silent --pack-destination "$stage" | tail -n 1)"
mkdir -p "$stage/npm"
node scripts/release-npm.mjs --version "$version" --work "$stage/npm" --out dist \
  --client-tarball "$stage/$client_tarball" \
  --program "darwin=$stage/$mac/trelmo-bridge" --program "linux=$stage/$linux/trelmo-bridge" \
  --program "win32=$stage/$windows/trelmo-bridge.exe" |
  sed 's|^|dist/|'

(cd dist && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
echo "dist/SHA256SUMS"

scripts/release-check.sh dist
