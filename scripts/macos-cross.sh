#!/usr/bin/env bash
# Builds trelmo-bridge and trelmo-console for macOS (x86_64 and arm64) on Linux against
# Apple's SDK, with warnings as errors, and checks the Mach-O programs
# (tests/macos_cross/check.sh) and their ad-hoc signatures (scripts/macho-check.py);
# type-checks the macOS sources against the same SDK for both architectures. Nothing built
# here runs: there is no macOS here.
#
# The SDK: TRELMO_MACOS_SDK (an unpacked MacOSX.sdk; on a Mac, xcrun --show-sdk-path), or
# the archive TRELMO_MACOS_SDK_ARCHIVE (default: ../shared/macos-sdk/MacOSX11.3.sdk.tar.xz
# from the repository's root), unpacked into each build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

archive="${TRELMO_MACOS_SDK_ARCHIVE:-$root/../shared/macos-sdk/MacOSX11.3.sdk.tar.xz}"
if [[ -z "${TRELMO_MACOS_SDK:-}" && ! -f "$archive" ]]; then
  echo "macos-cross: the macOS SDK archive is missing: expected at $archive" >&2
  echo "macos-cross: set TRELMO_MACOS_SDK_ARCHIVE to the archive, or TRELMO_MACOS_SDK to an" \
       "unpacked SDK" >&2
  exit 1
fi
export TRELMO_MACOS_SDK_ARCHIVE="$archive"

if command -v ccache >/dev/null; then
  for lang in C CXX OBJCXX; do
    var="CMAKE_${lang}_COMPILER_LAUNCHER"
    [[ -n "${!var:-}" ]] || export "$var=ccache"
  done
fi

# The minimum macOS: the Info.plist's LSMinimumSystemVersion, which CMake's default must
# match; arm64 Macs start at 11.0.
plist="$root/src/bluetooth/macos/Info.plist"
min_x86="$(sed -n '/<key>LSMinimumSystemVersion<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$plist")"
cmake_min="$(sed -n 's/^set(CMAKE_OSX_DEPLOYMENT_TARGET "\([^"]*\)".*/\1/p' CMakeLists.txt)"
if [[ -z "$min_x86" || "$min_x86" != "$cmake_min" ]]; then
  echo "macos-cross: Info.plist's LSMinimumSystemVersion (${min_x86:-none}) differs from" \
       "CMAKE_OSX_DEPLOYMENT_TARGET ($cmake_min)" >&2
  exit 1
fi

bridge_libs="IOBluetooth CoreBluetooth Foundation CoreFoundation SystemConfiguration libobjc libc++ libSystem"
console_libs="libc++ libSystem libedit"
status=0
sdk=""
for arch in x86_64 arm64; do
  echo "== macOS $arch: trelmo-bridge and trelmo-console against the SDK =="
  cmake --preset "macos-$arch" >/dev/null
  cmake --build --preset "macos-$arch"
  build="build-macos-$arch"
  sdk="$(sed -n 's/^TRELMO_MACOS_SDK:PATH=//p' "$build/CMakeCache.txt")"
  min="$min_x86"
  [[ "$arch" == arm64 ]] && min=11.0
  tests/macos_cross/check.sh --sdk "$sdk" --arch "$arch" --min "$min" --libs "$bridge_libs" \
    --plist "$plist" --allow-selector remove "$build/trelmo-bridge" || status=1
  tests/macos_cross/check.sh --sdk "$sdk" --arch "$arch" --min "$min" --libs "$console_libs" \
    "$build/trelmo-console" || status=1
  # Signed ad hoc by the linker, the signature's page hashes matching the bytes.
  python3 scripts/macho-check.py --slice "$arch:$min" --plist "$plist" "$build/trelmo-bridge" ||
    status=1
  python3 scripts/macho-check.py --slice "$arch:$min" --no-plist "$build/trelmo-console" ||
    status=1
done

echo "== the checks catch what they look for =="
planted_dir="build-macos-x86_64/planted"
mkdir -p "$planted_dir"
clang++ -target arm64-apple-macos11 -isysroot "$sdk" -stdlib=libc++ -nostdinc++ \
  -isystem "$sdk/usr/include/c++/v1" -fobjc-arc -Wno-undeclared-selector \
  -c tests/macos_cross/planted.mm -o "$planted_dir/planted.o"
clang++ -target arm64-apple-macos11 -isysroot "$sdk" -stdlib=libc++ \
  --ld-path="$(command -v ld64.lld || command -v ld64.lld-14)" -mlinker-version=711 \
  -framework Foundation -framework IOKit -Wl,-U,_TRLNotInAnyStub \
  "$planted_dir/planted.o" -o "$planted_dir/planted"
planted_out="$(tests/macos_cross/check.sh --sdk "$sdk" --arch x86_64 --min "$min_x86" \
                 --libs "$bridge_libs" --plist "$plist" --allow-selector remove \
                 "$planted_dir/planted" || true)"
for want in "architecture ARM64" "declares macos 11.0" "unexpected: IOKit" \
            "embeds no Info.plist" "_TRLNotInAnyStub" "trelmoNoSuchSelector"; do
  if grep '^FAIL' <<<"$planted_out" | grep -qF -- "$want"; then
    echo "ok   planted mistake reported: $want"
  else
    echo "FAIL planted mistake not reported: $want"
    status=1
  fi
done
if grep -q '^ok' <<<"$planted_out"; then
  echo "FAIL a check passed on the planted program:"
  grep '^ok' <<<"$planted_out"
  status=1
fi

echo "== the macOS sources type-checked against the SDK =="
# As the Linux type-check (tests/macos_typecheck/CMakeLists.txt), and with Boost at hand, a
# file that reads JSON.
sources=(src/bluetooth/macos/*.mm src/bluetooth/macos/*.cpp src/base/*.mm
         src/host_link/event_writer.cpp src/bluetooth/sim/world_json.cpp)
# The executor's POSIX and Windows sides are not macOS's (main_executor_mac.mm is).
for file in src/base/*.cpp; do
  case "$file" in
    */main_executor_posix.cpp | *_win.cpp) ;;
    *) sources+=("$file") ;;
  esac
done
tests/macos_typecheck/typecheck.sh --sdk "$sdk" --min "$min_x86" check "${sources[@]}" || status=1
tests/macos_typecheck/typecheck.sh --sdk "$sdk" --min "$min_x86" planted \
  tests/macos_typecheck/planted_mistakes.mm || status=1
# Mistakes that only Apple's headers reveal (Linux compiles them).
tests/macos_typecheck/typecheck.sh --sdk "$sdk" --min "$min_x86" planted \
  tests/macos_cross/planted_with_sdk.cpp || status=1

[[ $status -eq 0 ]] && echo "macos-cross: both programs built and checked for x86_64 and arm64"
exit $status
