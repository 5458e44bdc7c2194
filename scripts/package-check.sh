#!/usr/bin/env bash
# Installs the Debian package the way a user does, on a machine that has nothing else: a minimal
# Debian 12 root made by mmdebstrap (essential packages, apt, and xvfb to show the window on)
# from the Debian 12 package sources configured on this machine, the .deb installed into it by
# apt without recommended packages. Then, in that root: `kestro-cli --version`, the README's
# examples on the emulated programmer inside the tool (sim=), and the window started under
# xvfb-run, its screen taken (shot.png in OUT-DIR) and its tool bar checked for its pictures
# (coloured pixels in the tool bar's strip; without the SVG icon engine it has none).
#
# Usage: scripts/package-check.sh PACKAGE.deb OUT-DIR
# Exit status 0: passed; 77: skipped (the reason on standard output: not root, no mmdebstrap, no
# Debian 12 source configured, the source not reachable); anything else: failed.
# The root lives in a temporary folder for this run only and is removed at the end.
set -euo pipefail

deb=$(readlink -f "$1")
out=$(mkdir -p "$2" && readlink -f "$2")
skip() {
  echo "SKIP: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "making and entering a Debian root needs root"
# ImageMagick by its full path: another `convert` may come first in PATH.
for tool in mmdebstrap apt-cache xwininfo /usr/bin/import /usr/bin/convert unshare chroot; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup.sh installs it)"
done

# The Debian 12 sources this machine's apt knows (its own parsing of /etc/apt/sources.list*):
# the main component of bookworm, bookworm-updates and bookworm-security.
sources=$(apt-cache policy | awk '$NF == "Packages" && $3 ~ /^bookworm(-updates|-security)?\/main$/ {
  split($3, s, "/"); print "deb " $2 " " s[1] " main" }' | sort -u)
[ -n "$sources" ] || skip "no Debian 12 (bookworm) package source in this machine's apt sources (apt-get update?)"
main=$(awk '$3 == "bookworm" { print $2; exit }' <<<"$sources")
[ -n "$main" ] || skip "no source for the bookworm suite itself in this machine's apt sources"

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-package-check-XXXXXX")
root=$work/root
cleanup() {
  umount -R "$root" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

/usr/lib/apt/apt-helper download-file "${main%/}/dists/bookworm/InRelease" "$work/InRelease" >/dev/null 2>&1 ||
  skip "the package source $main is not reachable"

echo "== A minimal Debian 12 root from: $(tr '\n' ';' <<<"$sources")"
start=$SECONDS
mkdir -p "$work/deb"
cp "$deb" "$work/deb/"
name=$(basename "$deb")
mmdebstrap --quiet --mode=root --variant=apt --include=xvfb,xauth \
  --customize-hook="mkdir -p \"\$1/tmp/kestro-deb\"" \
  --customize-hook="copy-in $work/deb/$name /tmp/kestro-deb" \
  --customize-hook="chroot \"\$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 /tmp/kestro-deb/$name" \
  bookworm "$root" - <<<"$sources" >"$work/mmdebstrap.log" 2>&1 || {
  cat "$work/mmdebstrap.log"
  echo "FAILED: mmdebstrap or the package's installation"
  exit 1
}
echo "root made and the package installed in $((SECONDS - start)) s"
echo "installed: $(chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Status}' kestro)"

# The checks run without network, in a mount, network and process namespace of their own: the
# window's display is private to them, and nothing they start outlives them.
cp "$(dirname "$0")/../README.md" "$work/README.md"
export ROOT=$root OUT=$out WORK=$work
cat >"$work/checks.sh" <<'CHECKS'
mount -t proc proc "$ROOT/proc"
mount --rbind /dev "$ROOT/dev"
in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

echo "version: $(in_root kestro-cli --version)"

# The README's examples, from the installed examples folder, each with the exit status it states.
mkdir -p "$ROOT/root/examples"
cp "$ROOT"/usr/share/doc/kestro/examples/* "$ROOT/root/examples/"
failed=0
while IFS= read -r line; do
  cmd=$(sed 's/[[:space:]]*$//' <<<"${line%%#*}")
  want=$(sed -n 's/.*# exit \([0-9]*\).*/\1/p' <<<"$line")
  cmd=${cmd/build\/kestro-cli/kestro-cli}
  status=0
  in_root sh -c "cd /root && KESTRO_DRIVES=sim=/root/chip.bin XDG_STATE_HOME=/root/state $cmd" \
    </dev/null >"$WORK/example.log" 2>&1 || status=$?
  if [ "$status" = "$want" ]; then
    echo "example ok ($status): $cmd"
  else
    echo "example FAILED (exit $status, not $want): $cmd"
    cat "$WORK/example.log"
    failed=1
  fi
done < <(grep -E '^build/kestro-cli (detect|program|verify|read|convert|journal)[ #]' "$WORK/README.md")
[ "$failed" -eq 0 ]

# The window, under xvfb-run on display :99 (this namespace's own), its cookie where the
# screenshot can read it.
in_root sh -c 'KESTRO_DRIVES=sim=/root/chip.bin XDG_STATE_HOME=/root/state \
  xvfb-run -n 99 -f /tmp/xauth -s "-screen 0 1024x768x24" kestro' </dev/null >"$WORK/window.log" 2>&1 &
export DISPLAY=:99 XAUTHORITY=$ROOT/tmp/xauth
geometry=
for _ in $(seq 1 120); do
  if geometry=$(xwininfo -name Kestro_Kelva 2>/dev/null) && grep -q 'Map State: IsViewable' <<<"$geometry"; then
    break
  fi
  geometry=
  sleep 0.5
done
if [ -z "$geometry" ]; then
  echo "FAILED: the window did not show"
  cat "$WORK/window.log"
  exit 1
fi
sleep 2 # its first paint
/usr/bin/import -window root "$OUT/shot.png"
value() { awk -v k="$1" -F: '$1 ~ k { gsub(/ /, "", $2); print $2; exit }' <<<"$geometry"; }
x=$(value 'Absolute upper-left X') y=$(value 'Absolute upper-left Y') w=$(value 'Width') h=$(value 'Height')
echo "window: ${w}x${h}+${x}+${y}"
# The tool bar is the window's right edge, 91 pixels wide: its pictures are the only coloured
# pixels there (the captions are black on grey).
strip=$(/usr/bin/convert "$OUT/shot.png" -crop "95x${h}+$((x + w - 95))+${y}" +repage "$OUT/toolbar.png" &&
  /usr/bin/convert "$OUT/toolbar.png" -colorspace HSL -channel G -separate +channel -threshold 40% -format '%[fx:round(mean*w*h)]' info:)
echo "toolbar coloured pixels: $strip"
echo "window log:"
sed 's/^/  /' "$WORK/window.log"
[ "$strip" -ge 200 ] || { echo "FAILED: the tool bar shows no pictures"; exit 1; }
echo "PASSED"
CHECKS
unshare --mount --net --pid --fork --kill-child bash -euo pipefail "$work/checks.sh"
