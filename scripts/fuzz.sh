#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang and runs each of them for a while.
# Usage: scripts/fuzz.sh [--quick] [seconds-per-target (60; --quick: 3)] [target...]
#   targets: hexload rawload response srecload journalcheck journalline job serialsettings counter
#
# Each target first explores with its fast build (UndefinedBehaviorSanitizer only), then the
# corpus it grew goes through the AddressSanitizer + UndefinedBehaviorSanitizer build for the rest
# of its time (FUZZ_ASAN_PERCENT of it, 34 by default; 0: the fast build only, the other not even
# built). One process at a time, one core.
# Working corpora (in build-fuzz, or FUZZ_BUILD_DIR): build-fuzz/corpus/<target> (seeded from fuzz/corpus/<target> and the kept
# regressions, tests/data/fuzz-regressions/<target>), crash artifacts: build-fuzz/artifacts/<target>/,
# logs: build-fuzz/logs/.
#
# --quick (the test command, scripts/test.sh): the fast build only, each target over a scratch
# copy of its seeds and regressions for a few seconds, so that the fuzz build and its targets are
# known to build and to hold on what they were given. Nothing is kept but the logs.
# Exit status: 0 when no target found anything, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
if [ $quick = 1 ]; then seconds=${1:-3}; else seconds=${1:-60}; fi
shift || true
targets=("$@")
allTargets=(hexload rawload response srecload journalcheck journalline job serialsettings counter)
[ ${#targets[@]} -gt 0 ] || targets=("${allTargets[@]}")
asanPercent=${FUZZ_ASAN_PERCENT:-34}
[ $quick = 0 ] || asanPercent=0

PACKAGES=(clang libclang-rt-14-dev cmake make pkg-config qt6-base-dev qt6-svg-dev libgl-dev libudev-dev nettle-dev zlib1g-dev nlohmann-json3-dev)
. scripts/packages.sh
install_missing "${PACKAGES[@]}"

if [ $quick = 1 ]; then
  # A build of its own, quick to compile: -O1 and line tables only.
  build=${FUZZ_BUILD_DIR:-build-fuzz-quick}
  CC=clang CXX=clang++ cmake -S . -B "$build" -DKESTRO_FUZZ=ON -DBUILD_TESTING=OFF -DKESTRO_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
    -DKESTRO_FUZZ_DEBUG_INFO=-gline-tables-only >/dev/null
else
  build=${FUZZ_BUILD_DIR:-build-fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$build" -DKESTRO_FUZZ=ON -DBUILD_TESTING=OFF -DKESTRO_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
buildTargets=()
for t in "${targets[@]}"; do
  [ "$asanPercent" = 0 ] || buildTargets+=("fuzz_$t")
  buildTargets+=("fuzz_${t}_fast")
done
cmake --build "$build" -j"$(nproc)" --target "${buildTargets[@]}"

# The HEX and raw targets rewrite a scratch file for every input: keep it in memory when we can.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1

executions() { # the executions a libFuzzer log reports, 0 when it has none
  local n
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$1" | grep -o '[0-9]*$' | tail -1 || true)
  echo "${n:-0}"
}

mkdir -p "$build/logs"

# One target: its runs, their lines on standard output, its summary line in $build/logs/<target>.summary.
fuzz_target() {
  local t=$1 maxLen extra corpus artifacts asanTime fastTime status execs variants variant bin time log start rc n
  case "$t" in
    hexload) maxLen=65536; extra=(-dict=fuzz/hexload.dict) ;;
    rawload) maxLen=65536; extra=() ;;
    response) maxLen=$((512 * 400)); extra=() ;;
    srecload) maxLen=65536; extra=() ;;
    job) maxLen=$((64 * 1024 + 16)); extra=(-dict=fuzz/job.dict) ;;
    journalline|journalcheck) maxLen=4096; extra=(-dict=fuzz/journal.dict) ;;
    serialsettings|counter) maxLen=512; extra=() ;;
  esac
  # The test command's run starts from the same seed each time: what it tries on a slower or
  # busier machine is a shorter stretch of the same sequence, so its verdict does not change
  # with the load.
  [ $quick = 0 ] || extra+=(-seed=1)
  if [ $quick = 1 ]; then
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/kestro-fuzz-corpus.XXXXXX")
    artifacts=$corpus.artifacts
  else
    corpus="$build/corpus/$t"
    artifacts="$build/artifacts/$t"
  fi
  mkdir -p "$corpus" "$artifacts"
  cp -n fuzz/corpus/"$t"/* tests/data/fuzz-regressions/"$t"/* "$corpus"/ 2>/dev/null || true

  asanTime=$(( seconds * asanPercent / 100 ))
  [ "$asanTime" -ge 1 ] || asanTime=1
  fastTime=$(( seconds - asanTime ))
  [ "$fastTime" -ge 1 ] || fastTime=1
  [ "$asanPercent" != 0 ] || fastTime=$seconds

  status=ok
  execs=()
  variants=(fast asan)
  [ "$asanPercent" != 0 ] || variants=(fast)
  for variant in "${variants[@]}"; do
    if [ $variant = fast ]; then bin="$build/fuzz/fuzz_${t}_fast"; time=$fastTime
    else bin="$build/fuzz/fuzz_$t"; time=$asanTime; fi
    log="$build/logs/$t-$variant.log"
    start=$(date +%s)
    rc=0
    "$bin" "$corpus" -max_len=$maxLen -max_total_time="$time" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" >"$log" 2>&1 || rc=$?
    n=$(executions "$log")
    execs+=("$n")
    echo "== $t ($variant build, ${time} s): $n executions in $(( $(date +%s) - start )) s, exit $rc (log: $log)"
    if [ $rc -ne 0 ]; then
      status="FOUND ($variant, exit $rc)"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|fuzz_[a-z]+:|artifact_prefix|Test unit written)' "$log" | head -8 | sed 's/^/   /'
    fi
  done
  if [ $quick = 1 ]; then
    if [ "$status" = ok ]; then rm -rf "$corpus" "$artifacts"; else echo "   crash artifact kept in $artifacts"; fi
  fi
  [ ${#execs[@]} = 2 ] || execs+=(0)
  printf '%-12s fast %10s  asan %9s  total %10s  %s\n' "$t" "${execs[0]}" "${execs[1]}" $(( execs[0] + execs[1] )) "$status" \
    >"$build/logs/$t.summary"
}

for t in "${targets[@]}"; do
  case " ${allTargets[*]} " in
    *" $t "*) rm -f "$build/logs/$t.summary" ;;
    *) echo "Unknown target: $t (targets: ${allTargets[*]})" >&2; exit 2 ;;
  esac
done
if [ $quick = 1 ]; then
  # As many targets at a time as there are cores: the quick run is all this machine does then.
  jobs=$(nproc)
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_target "$t" &
  done
  wait
else
  for t in "${targets[@]}"; do fuzz_target "$t"; done
fi

echo
echo "Summary (${seconds} s per target, ${asanPercent}% of it with AddressSanitizer):"
total=0
found=0
for t in "${targets[@]}"; do
  line=$(cat "$build/logs/$t.summary" 2>/dev/null || printf '%-12s did not finish' "$t")
  echo "  $line"
  n=$(awk '{print $7}' <<<"$line")
  [[ "$n" =~ ^[0-9]+$ ]] && total=$((total + n))
  [[ "$line" == *" ok" ]] || found=1
done
echo "  executions in all: $total"
if [ $found -ne 0 ]; then
  echo "  crash artifacts: $build/artifacts/ (--quick: beside the scratch corpora in ${TMPDIR:-/tmp})"
  exit 1
fi
