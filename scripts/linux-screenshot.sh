#!/usr/bin/env bash
# A picture of the Linux window as an operator sees it after start-up: build/kestro under Xvfb on
# the emulated programmer inside the program, saved as docs/linux-window.png. The screen is the
# window's default size, so that the window (centred, no window manager) fills it.
# Uses the build folder (build unless named; scripts/setup.sh or cmake makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing xvfb xauth imagemagick

build=${1:-build}
root=$PWD
exe=$root/$build/kestro
[ -x "$exe" ] || { echo "no $exe: build it first (cmake --build $build --target kestro)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/shot.sh" <<SHOT
#!/usr/bin/env bash
cd "$work"
KESTRO_DRIVES='sim=chip.bin' XDG_STATE_HOME="$work/state" "$exe" 2>/dev/null &
pid=\$!
sleep 5
import -window root "$root/docs/linux-window.png"
kill -TERM \$pid
wait \$pid || true
SHOT
chmod +x "$work/shot.sh"
mkdir -p docs
xvfb-run -a -s '-screen 0 956x616x24' "$work/shot.sh"
echo "docs/linux-window.png written"
