#!/usr/bin/env bash
# The Windows window's log benchmark under Wine: cross-builds bench_win_log.exe into the Windows
# build folder (build-windows unless named) and runs it under Xvfb in a Wine desktop of its own,
# in the Wine prefix scripts/windows.sh made (a new one when there is none). A benchmark, not a
# test: it prints its figures and the goal (a verify of a chip whose 98,304 bytes all differ in
# under 3 s). Then bench_win_read: a chip read through the window against the bare read.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest nlohmann-json3-dev wine wine64 xvfb xauth

build=${1:-build-windows}
root=$PWD
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKESTRO_GTEST_SOURCE=/usr/src/googletest -DKESTRO_BENCH=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_win_log bench_win_read

export WINEPREFIX=$root/$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
if [ ! -d "$WINEPREFIX" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null 2>&1
wineserver --wait || true
xvfb-run -a -s '-screen 0 1280x800x24' wine "$root/$build/bench/win/bench_win_log.exe"
# A chip read through the window (bench_win_read): its time, its dispatches, the parts of a page.
# On a Wine server of its own: the last one's desktop lost its display when Xvfb ended.
wineserver --kill >/dev/null 2>&1 || true
wineserver --wait || true
xvfb-run -a -s '-screen 0 1280x800x24' wine "$root/$build/bench/win/bench_win_read.exe"
