#!/usr/bin/env bash
# A picture of the Windows window as an operator sees it after start-up: kestro.exe under Wine and
# Xvfb, in a Wine desktop of its own, on the emulated programmer inside the program, saved as
# docs/windows-window.png.
# Uses the Windows build folder (build-windows unless named; scripts/windows.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing wine wine64 fonts-liberation2 xvfb xauth imagemagick

build=${1:-build-windows}
root=$PWD
exe=$root/$build/kestro.exe
[ -f "$exe" ] || { echo "no $exe: run scripts/windows.sh first" >&2; exit 1; }

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() { wineserver --kill >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver --wait || true
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1000x680 /f >/dev/null 2>&1
wineserver --wait || true

cat >"$work/shot.sh" <<SHOT
#!/usr/bin/env bash
cd "$work"
KESTRO_DRIVES='sim=chip.bin' wine "$exe" &
sleep 15
import -window root -crop 1000x680+0+0 "$root/docs/windows-window.png"
SHOT
chmod +x "$work/shot.sh"
mkdir -p docs
xvfb-run -a -s '-screen 0 1000x680x24' "$work/shot.sh"
echo "docs/windows-window.png written"
