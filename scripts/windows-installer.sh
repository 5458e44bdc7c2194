#!/usr/bin/env bash
# Makes the Windows installer, build-windows/kestro-setup.exe, with NSIS (data/windows/kestro.nsi)
# from a cross build that scripts/windows.sh made, and tests it under Wine in a fresh prefix: a
# silent install, the installed programs run (kestro-cli.exe --version; kestro.exe, when the build
# has it, answers --version, then its window is started under Xvfb on the emulated programmer and
# closed as an operator closes it), then a silent removal that must leave nothing behind: no
# folder, no Start-menu entry, no uninstall key.
# Usage: scripts/windows-installer.sh [build-dir]   (scripts/windows.sh runs it)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
install_missing nsis wine wine64 xvfb xauth x11-utils

build=${1:-build-windows}
root=$PWD
out=$root/$build
version=$(sed -n 's/^project(kestro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -f "$out/kestro-cli.exe" ] || { echo "$out/kestro-cli.exe is missing: run scripts/windows.sh first" >&2; exit 1; }
window=()
[ -f "$out/kestro.exe" ] && window=(-DWITH_WINDOW)

echo "== Making kestro-setup.exe (NSIS)${window:+, with kestro.exe}"
setup=$out/kestro-setup.exe
makensis -INPUTCHARSET UTF8 -V2 -DVERSION="$version" -DBUILD_DIR="$out" -DSOURCE_DIR="$root" \
  -DOUT_FILE="$setup" "${window[@]}" data/windows/kestro.nsi

echo "== Installing and removing it in a fresh Wine prefix"
# No menu entries or file associations on the host from inside the prefix (winemenubuilder).
export WINEPREFIX=$out/wineprefix-setup WINEDEBUG=-all WINEARCH=win64 \
  WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver --kill >/dev/null 2>&1 || true' EXIT
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || true
wineserver --wait || true

folder="$WINEPREFIX/drive_c/Program Files/Kestro"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestro"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestro'
fail() { echo "installer: $*" >&2; exit 1; }

# The installed window, started as its Start-menu entry starts it (in the installed folder), on the
# emulated programmer under a private Xvfb. Once it has come up (its log, echoed to standard error,
# says the programmer is connected, and the window is on the screen) it is closed as an operator
# closes it: WM_CLOSE to its window (taskkill without /F). It must then end by itself with status 0,
# having logged nothing after its start-up lines. Runs inside xvfb-run, and lets the Wine server
# end while the display is still there.
window_session() {
  set -euo pipefail
  local log=$out/installed-window.log pid status=0 deadline limit=120
  cd "$folder"
  KESTRO_LOG_ECHO=1 KESTRO_DRIVES='sim=C:\kestro-chip.bin' wine 'C:\Program Files\Kestro\kestro.exe' 2>"$log" &
  pid=$!
  stop() { kill "$pid" 2>/dev/null || true; wineserver --kill >/dev/null 2>&1 || true; fail "$@"; }
  deadline=$((SECONDS + limit))
  until grep -q 'Программатор подключен\.' "$log" && xwininfo -name Kestro_Kelva 2>/dev/null | grep -q IsViewable; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || status=$?
      fail "the installed kestro.exe ended (status $status) before it came up on the emulated programmer: $(cat "$log")"
    fi
    [ $SECONDS -lt $deadline ] || stop "the installed kestro.exe did not come up on the emulated programmer within $limit s: $(cat "$log")"
    sleep 0.2
  done
  wine taskkill /IM kestro.exe >/dev/null || stop "taskkill found no window of kestro.exe to close"
  deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || stop "the installed kestro.exe did not close within $limit s of WM_CLOSE: $(cat "$log")"
    sleep 0.2
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the installed kestro.exe ended with status $status on WM_CLOSE: $(cat "$log")"
  printf '%s\n' 'Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013' 'Программатор подключен.' |
    cmp -s - <(tr -d '\r' <"$log") || fail "the installed kestro.exe's log is not its two start-up lines alone: $(cat "$log")"
  timeout $limit wineserver --wait || stop "Wine programs were still running $limit s after kestro.exe closed"
  rm -f "$log"
}

wine "$setup" /S
wineserver --wait
for f in kestro-cli.exe README.txt LICENSE.txt uninstall.exe ${window:+kestro.exe}; do
  [ -f "$folder/$f" ] || fail "$f was not installed in $folder"
done
cmp "$out/kestro-cli.exe" "$folder/kestro-cli.exe" || fail "the installed kestro-cli.exe differs from the build's"
[ -d "$menu" ] || fail "no Start-menu folder $menu"
ls "$menu"/*.lnk >/dev/null 2>&1 || fail "no shortcut in $menu"
if [ -n "${window[*]}" ]; then
  [ -f "$menu/Kestro.lnk" ] || fail "no Start-menu entry for kestro.exe"
fi
wine reg query "$key" /v UninstallString | grep -q 'uninstall.exe' || fail "no uninstall key $key"
wine reg query "$key" /v DisplayVersion | grep -q "$version" || fail "the uninstall key has no version $version"

wine 'C:\Program Files\Kestro\kestro-cli.exe' --version | tee cli-version.txt
grep -q "$version" cli-version.txt || fail "kestro-cli.exe --version does not say $version"
rm -f cli-version.txt
if [ -n "${window[*]}" ]; then
  [ "$(wine 'C:\Program Files\Kestro\kestro.exe' --version | tr -d '\r')" = "kestro $version" ] ||
    fail "the installed kestro.exe --version does not say kestro $version"
  # A Wine server started without a display (by the programs above) has no desktop to create
  # windows on, and it stays a few seconds after its last program: let it end first.
  wineserver --wait
  export out folder
  # A private display, its number looked for from a random start (as scripts/windows.sh does).
  xvfb-run -a -n $((100 + RANDOM % 800)) -s '-screen 0 1280x1024x24' \
    bash -c "$(declare -f fail window_session); window_session"
fi

# The uninstaller copies itself aside and runs from there: wait for every Wine process to end.
wine 'C:\Program Files\Kestro\uninstall.exe' /S
wineserver --wait
[ ! -e "$folder" ] || fail "the uninstaller left $folder: $(ls -A "$folder")"
[ ! -e "$menu" ] || fail "the uninstaller left the Start-menu folder $menu"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left the key $key"; fi
echo "kestro-setup.exe: installed, run and removed without a trace under Wine ($setup)"
