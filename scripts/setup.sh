#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the emulated programmer need (only the
# missing ones: installed packages are left as they are), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core
  libudev-dev libfuse3-dev fuse3
  libgtest-dev libbenchmark-dev
  binutils srecord      # objcopy and srec_cat: the tests compare HEX files written by standard tools
  xvfb xauth            # xvfb-run, for the window without a display
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Не хватает пакетов: ${missing[*]}. Установите их от root (apt-get install ${missing[*]})." >&2
    exit 1
  fi
  echo "Установка пакетов: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
