#!/usr/bin/env bash
# Installs what building and testing trelmo-bridge needs on Debian 12, as root.
# Quiet, and quick when everything is already there. On macOS see the README.
#
# usage: setup.sh [--run] [--list]
#   --run   only what building and running the bridge and the console needs (scripts/run.sh);
#           without it, also what the tests, benchmarks, fuzzers, the macOS cross build and
#           the Node client need (scripts/test.sh)
#   --list  print the packages asked for, one a line, and install nothing
set -euo pipefail

run_only=false
list_only=false
for arg in "$@"; do
  case "$arg" in
    --run) run_only=true ;;
    --list) list_only=true ;;
    *) echo "setup: unknown argument $arg (usage: setup.sh [--run] [--list])" >&2; exit 2 ;;
  esac
done

# Building and running the bridge and the console.
run_packages=(
  cmake ninja-build g++ pkg-config
  libboost-json1.81-dev
  libedit-dev
  # The BlueZ backend (--stack bluez): sdbus-c++ (on libsystemd's sd-bus) and libbluetooth.
  libsdbus-c++-dev libsystemd-dev libbluetooth-dev
)
# Testing: unit and process tests, benchmarks, the console's terminal test, the event
# schema check, fuzzers and sanitizers, the macOS cross build, the timeline's pictures.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev
  tmux
  python3 python3-jsonschema
  clang clang-14 libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  lld-14 llvm-14 xz-utils ccache
  chromium
  # The BlueZ backend's tests run python3-dbusmock's bluez5 template on a private dbus-daemon.
  dbus dbus-daemon python3-dbusmock
  # The Windows programs: mingw-w64 with posix threads, GoogleTest's sources to build for it,
  # and wine to run them.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest
  wine wine64
  # The release's Windows archive is a zip.
  zip
)
packages=("${run_packages[@]}")
if ! $run_only; then
  packages+=("${test_packages[@]}")
  # The Node client package (clients/node) needs Node 18 or later and npm.
  command -v node >/dev/null || packages+=(nodejs npm)
fi
if $list_only; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
install_node_packages() {
  $run_only && return 0
  # The client package's dependencies, from its lockfile, when they are missing or it changed.
  local dir
  dir="$(dirname "$0")/../clients/node"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    echo "setup: installing the Node client's dependencies (npm ci)" >&2
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
      cp package-lock.json node_modules/.installed-lock.json)
  fi
}
if [ ${#missing[@]} -eq 0 ]; then
  install_node_packages
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "setup: missing packages: ${missing[*]}; install them as root with apt-get" >&2
    exit 1
  fi
fi
echo "setup: installing ${missing[*]}" >&2
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_packages
