#!/usr/bin/env bash
# Installs what building and testing trelmo-bridge needs on Debian 12, as root.
# Quiet, and quick when everything is already there. On macOS see the README.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev
  libedit-dev tmux
  python3 python3-jsonschema
  clang clang-14 libc++-14-dev libc++abi-14-dev libclang-rt-14-dev
  lld-14 llvm-14 xz-utils ccache
  chromium
  # The Windows programs: mingw-w64 with posix threads, GoogleTest's sources to build for it,
  # and wine to run them.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest
  wine wine64
)
# The Node client package (clients/node) needs Node 18 or later and npm.
command -v node >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
install_node_packages() {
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
