#!/usr/bin/env bash
# Cross-builds kestro.exe (the window) and kestro-cli.exe (64-bit Windows, static, one file each)
# and their tests with mingw-w64 into build-windows/, then runs under Wine, in a fresh Wine prefix
# inside that folder: the engine's tests, the window's tests (the real window on the emulated
# programmer, under Xvfb, in a Wine desktop of its own), the hex editor control's tests (under
# Xvfb), and a convert / program / read / verify round trip on the emulated programmer inside the
# program (KESTRO_DRIVES=sim=...). Last, scripts/windows-installer.sh makes kestro-setup.exe (NSIS)
# and installs, runs and removes it in a fresh prefix.
# Usage: scripts/windows.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

# fonts-liberation2: Wine draws the window's Arial with Liberation Sans (the window tests check the face).
# libz-mingw-w64-dev: zlib's static library for Windows (CRC-32).
PACKAGES=(cmake make g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest nlohmann-json3-dev wine wine64 fonts-liberation2 xvfb xauth x11-utils nsis)
. scripts/packages.sh
install_missing "${PACKAGES[@]}"

build=${1:-build-windows}
shift || true
root=$PWD

echo "== Cross-building kestro.exe, kestro-cli.exe and their tests into $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKESTRO_GTEST_SOURCE=/usr/src/googletest -DKESTRO_BENCH=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kestro-cli kestro_core_tests kestro kestro_win_tests kestro_win_hex_tests

cli=$root/$build/kestro-cli.exe
window=$root/$build/kestro.exe
tests=$root/$build/tests/kestro_core_tests.exe
wintests=$root/$build/tests/kestro_win_tests.exe
# One file each: nothing but the system's own DLLs is imported.
system_dlls='kernel32|user32|advapi32|shell32|bcrypt|msvcrt|gdi32|comctl32|comdlg32|ole32|oleaut32|oleacc'
for exe in "$cli" "$window"; do
  if x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' | grep -viE " ($system_dlls)\.dll$"; then
    echo "$(basename "$exe") needs DLLs beyond the system's own (above)" >&2
    exit 1
  fi
done

echo "== Wine"
export WINEPREFIX=$root/$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || true
wineserver --wait || true
run() { wine "$@"; }
# Programs that create windows need a display: a private Xvfb for each, its number looked for from
# a random start (xvfb-run -a alone races with other Xvfbs started at the same moment).
run_display() { xvfb-run -a -n $((100 + RANDOM % 800)) -s '-screen 0 1280x1024x24' wine "$@"; }

echo "== The engine's tests under Wine"
(cd "$root/$build/tests" && run "$tests" --gtest_brief=1)

echo "== The hex editor control's tests under Wine and Xvfb"
# A Wine server started without a display (by the tests above) has no desktop to create windows
# on: let it end first.
wineserver --wait || true
(cd "$root/$build/tests" && run_display "$root/$build/tests/kestro_win_hex_tests.exe" --gtest_brief=1)
# That Wine server's desktop lost its display when Xvfb ended: the commands below start on a server
# of their own, never on one that is going down.
wineserver --kill >/dev/null 2>&1 || true
wineserver --wait || true

echo "== Round trip on the emulated programmer under Wine"
work=$root/$build/roundtrip
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# A whole image of chosen bytes; chip 2's slot (0x18000..0x2FFFF) is what is programmed.
head -c $((0x60000)) /dev/urandom >image.bin
export KESTRO_DRIVES="sim=chip.bin" XDG_STATE_HOME='C:\kestro-state' NO_COLOR=1
run "$cli" convert image.bin image.hex
run "$cli" detect
run "$cli" program --slot 2 image.hex >program.log || { cat program.log; exit 1; }
run "$cli" verify --slot 2 image.hex >verify.log || { cat verify.log; exit 1; }
run "$cli" read --slot 2 --fill 0xFF -o back.s19 >read.log || { cat read.log; exit 1; }
run "$cli" convert back.s19 back.bin
# The chip holds the image's slot 2 exactly; the rest of the read image is the fill.
cmp <(tail -c +$((0x18000 + 1)) image.bin | head -c $((0x18000))) <(tail -c +$((0x18000 + 1)) back.bin | head -c $((0x18000)))
[ "$(head -c $((0x18000)) back.bin | tr -d '\377' | wc -c)" -eq 0 ]
cmp <(head -c $((0x18000)) chip.bin) <(tail -c +$((0x18000 + 1)) image.bin | head -c $((0x18000)))
# Standard input and output carry the image byte for byte (no text-mode line ends).
run "$cli" convert image.hex - >piped.bin 2>/dev/null
cmp piped.bin image.bin
run "$cli" convert - piped-in.bin <image.bin >/dev/null
cmp piped-in.bin image.bin
# Names in Cyrillic, in the chip file's path and the image's: the journal keeps them in UTF-8.
mkdir -p 'чипы'
cp chip.bin 'чипы/микросхема.bin'
cp image.hex 'образ.hex'
KESTRO_DRIVES='sim=чипы\микросхема.bin' run "$cli" verify --slot 2 'образ.hex' >verify-utf8.log || { cat verify-utf8.log; exit 1; }
grep -q '"file":"[^"]*образ.hex"' "$WINEPREFIX/drive_c/kestro-state/kestro/journal.jsonl"
grep -q '"device":"sim=чипы\\\\микросхема.bin"' "$WINEPREFIX/drive_c/kestro-state/kestro/journal.jsonl"
# A different image no longer verifies (exit status 1: differences).
head -c $((0x60000)) /dev/zero >zero.bin
status=0
run "$cli" verify --slot 2 zero.bin >verify-zero.log || status=$?
[ "$status" -eq 1 ] || { echo "verify of a different image: exit status $status, not 1" >&2; cat verify-zero.log; exit 1; }
# The Russian log lines come through as UTF-8, and the journal recorded every operation.
grep -q 'Программирование' program.log || { echo "program log:"; cat program.log; exit 1; } >&2
run "$cli" journal >journal.txt
[ "$(grep -c . "$WINEPREFIX/drive_c/kestro-state/kestro/journal.jsonl")" -ge 5 ]
cd "$root"
echo "== The window under Wine"
# kestro.exe answers --version without a window or a display.
[ "$(run "$window" --version | tr -d '\r')" = "kestro 4.0.0" ]
# Windows in a Wine desktop of their own: no window manager is asked to map or withdraw them.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null 2>&1
wineserver --wait || true
(cd "$root/$build/tests" && xvfb-run -a -s '-screen 0 1280x800x24' wine "$wintests" --gtest_brief=1)

echo "kestro.exe and kestro-cli.exe: tests and round trip passed under Wine ($window, $cli)"

cd "$root"
trap - EXIT
wineserver --kill >/dev/null 2>&1 || true
bash scripts/windows-installer.sh "$build"
