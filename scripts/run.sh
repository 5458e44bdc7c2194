#!/usr/bin/env bash
# Starts the emulated programmer and opens the Kestro window, after installing what is missing
# and building the programs it runs (kestro, and kestro-sim when it is used).
# As root the emulated programmer is a real block device (kestro-sim: FUSE + loop device), found by
# the tool's ordinary discovery (after any USB disk); otherwise it runs inside the tool
# (KESTRO_DRIVES=sim=CHIPFILE).
# KESTRO_DRIVES set by the caller is used as it is (real hardware, for example).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window needs a display: say so before installing or building anything.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are not set). Run the window under Xvfb:" >&2
  echo "  xvfb-run -a -s '-screen 0 1280x800x24' bash $0" >&2
  exit 1
fi

# kestro-sim serves as a block device only as root with FUSE and loop devices.
use_sim_device=0
if [ -z "${KESTRO_DRIVES:-}" ] && [ "$(id -u)" -eq 0 ] && [ -c /dev/fuse ] && [ -c /dev/loop-control ]; then
  use_sim_device=1
fi
targets=(--target kestro)
[ "$use_sim_device" = 0 ] || targets+=(--target kestro-sim)
scripts/setup.sh "${targets[@]}" build

state=${KESTRO_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/kestro}
mkdir -p "$state"
chip="$state/chip.bin"
sim_pid=

stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap stop_sim EXIT INT TERM

if [ -z "${KESTRO_DRIVES:-}" ]; then
  if [ "$use_sim_device" = 1 ] && [ -x build/kestro-sim ]; then
    out="$state/sim.out"
    : > "$out"
    build/kestro-sim --chip "$chip" --dir "$state/sim" > "$out" &
    sim_pid=$!
    dev=
    for _ in $(seq 100); do
      dev=$(grep -m1 '^/dev/' "$out" || true)
      [ -n "$dev" ] && break
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$dev" ]; then
      # Found by the window's ordinary discovery (kestro-sim's loop devices come after the USB
      # disks), this one and the one each re-plug brings.
      echo "Emulated programmer: $dev (its chip in $chip)"
    else
      echo "The emulated programmer did not start as a block device (see $out); it runs inside the tool." >&2
      stop_sim
      sim_pid=
      export KESTRO_DRIVES="sim=$chip"
    fi
  else
    echo "The emulated programmer runs inside the tool (as a block device it needs root, /dev/fuse and /dev/loop-control)."
    export KESTRO_DRIVES="sim=$chip"
  fi
fi

build/kestro
