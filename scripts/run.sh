#!/usr/bin/env bash
# Installs what is missing, builds, starts the emulated programmer and opens the Kestro window.
# As root the emulated programmer is a real block device (kestro-sim: FUSE + loop device), found by
# the tool's ordinary discovery; otherwise it runs inside the tool (KESTRO_DRIVES=sim=CHIPFILE).
# KESTRO_DRIVES set by the caller is used as it is (real hardware, for example).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Нет графического дисплея. Запустите окно под Xvfb:  xvfb-run -a -s '-screen 0 1280x800x24' $0" >&2
  exit 1
fi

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
  if [ "$(id -u)" -eq 0 ] && [ -x build/kestro-sim ] && [ -c /dev/fuse ] && [ -c /dev/loop-control ]; then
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
      echo "Эмулятор программатора: $dev (микросхема в $chip)"
      export KESTRO_DRIVES="$dev"
    else
      echo "Эмулятор программатора не запустился как блочное устройство; он работает внутри программы." >&2
      stop_sim
      sim_pid=
      export KESTRO_DRIVES="sim=$chip"
    fi
  else
    echo "Эмулятор программатора работает внутри программы (блочное устройство требует root, /dev/fuse и /dev/loop-control)."
    export KESTRO_DRIVES="sim=$chip"
  fi
fi

build/kestro
