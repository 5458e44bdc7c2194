#!/usr/bin/env bash
# A picture of kestro-cli floor's HTML page as a supervisor sees it: bench_floor runs a floor
# (8 stations of 4 emulated programmers each against a throw-away PostgreSQL 15, some chips
# arriving programmed already) for a short while and keeps the page; headless Chromium draws it
# into docs/floor-page.png.
# Usage: scripts/floor-screenshot.sh [build-dir] [seconds]   (the build has kestro-cli and bench_floor)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing chromium postgresql-15

build=${1:-build}
seconds=${2:-20}
bench=$build/bench/bench_floor
[ -x "$bench" ] || { echo "no $bench: build the targets kestro-cli and bench_floor first" >&2; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

"$bench" --seconds "$seconds" --cli "$build/kestro-cli" --page "$work/floor.html" --rejects yes
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox) # Chromium's sandbox refuses root
chromium "${sandbox[@]}" --headless --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$work/profile" --window-size=1160,1440 --screenshot="$work/shot.png" \
  "file://$work/floor.html" >/dev/null 2>&1
mkdir -p docs
cp "$work/shot.png" docs/floor-page.png
echo "docs/floor-page.png written"
