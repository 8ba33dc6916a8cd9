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
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
