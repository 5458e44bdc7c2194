#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the emulated programmer need (only the
# missing ones: installed packages are left as they are), then configures and builds.
# Usage: scripts/setup.sh [--target TARGET]... [build-dir] [extra cmake arguments...]
#   --target: build only these targets (default: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev fonts-dejavu-core
  fonts-liberation2 qt6-translations-l10n   # the window's fonts; Qt's dialogs in Russian
  libudev-dev libfuse3-dev fuse3 nettle-dev
  zlib1g-dev            # CRC-32 of the checksums (libz-mingw-w64-dev for the Windows cross-build)
  nlohmann-json3-dev    # the journal's JSON (also for the Windows cross-build)
  udev                  # systemd-udevd: the tests run the window on device notices from a real udevd
  libgtest-dev
  mold                  # the linker (cmake/BuildSpeed.cmake)
  binutils srecord      # objcopy and srec_cat: the tests compare HEX files written by standard tools
  xvfb xauth            # xvfb-run, for the window without a display (and the Windows window under Wine)
  librsvg2-bin dpkg-dev # PNG icons from the SVG; dpkg-shlibdeps for the package's Depends (cpack)
  desktop-file-utils appstream groff-base bash-completion # the tests check the installed files
  chromium              # headless: the tests load kestro-cli floor's HTML page (scripts/floor-screenshot.sh too)
  lintian mmdebstrap imagemagick x11-utils # the package: Debian's checks, a minimal Debian 12 root, its screenshot
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 # kestro-cli.exe and its tests under Wine (scripts/windows.sh)
  nsis                  # kestro-setup.exe, the Windows installer (scripts/windows-installer.sh)
  libpq-dev postgresql-15 # the floor's database: kestro-cli's client library; the tests' own server
  clang libclang-rt-14-dev # the fuzz targets (scripts/fuzz.sh --quick in the test command)
)

. scripts/packages.sh
install_missing "${PACKAGES[@]}"

targets=()
while [ "${1:-}" = --target ]; do
  targets+=(--target "$2")
  shift 2
done
build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
