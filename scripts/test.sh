#!/usr/bin/env bash
# Builds and runs the whole test suite: the ordinary build, then (unless KESTRO_NO_SANITIZE=1) the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and beside it kestro.exe,
# kestro-cli.exe and their tests for Windows under Wine (scripts/windows.sh). Warnings are errors.
# The fuzz targets are built and run briefly each (scripts/fuzz.sh --quick).
# The ordinary build's suite also installs into a scratch folder and checks what is installed,
# and builds, inspects (lintian) and installs the Debian package in a throw-away root and in a
# minimal Debian 12 made by mmdebstrap (scripts/package-check.sh), with a screenshot of its window.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen

# Each stage says how long it took (seconds since the start), so a slow one shows in CI's log.
started=$SECONDS
stage() { echo "== test.sh: $1 done at $((SECONDS - started)) s"; }

# The test builds carry line tables only (-g1): enough for the sanitizers' reports and a
# debugger's backtraces, and much quicker to compile than full debug information.
scripts/setup.sh build -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
stage "ordinary build"
(cd build && ctest --output-on-failure -j2 --timeout 900)
stage "ordinary tests"

# The fuzz targets built with clang (the UndefinedBehaviorSanitizer build) and each run for a few
# seconds over its seeds and kept regressions (unless KESTRO_NO_FUZZ=1).
if [ "${KESTRO_NO_FUZZ:-0}" != 1 ]; then
  scripts/fuzz.sh --quick 3
  stage "fuzz targets"
fi

# kestro-cli.exe cross-built, its engine tests and a round trip under Wine (unless
# KESTRO_NO_WINDOWS=1). Much of that time is Wine waiting on itself and on X, so it runs beside the
# sanitizer build and tests, which take the processors at a lower priority; its output follows
# theirs.
windows=
if [ "${KESTRO_NO_WINDOWS:-0}" != 1 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  windows_log=$PWD/build-windows.log
  echo "== scripts/windows.sh started beside the sanitizer build (its output: $windows_log)"
  # A process group of its own, so that a failure here ends all of it.
  setsid bash -c 'scripts/windows.sh; s=$?; echo "== windows.sh took $SECONDS s"; exit $s' >"$windows_log" 2>&1 </dev/null &
  windows=$!
  trap '[ -z "$windows" ] || kill -- "-$windows" 2>/dev/null || true' EXIT
fi

if [ "${KESTRO_NO_SANITIZE:-0}" != 1 ]; then
  nice -n 10 scripts/setup.sh build-asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DKESTRO_SANITIZE=ON -DKESTRO_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
  stage "sanitizer build"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
  (cd build-asan && nice -n 10 ctest --output-on-failure -j2 --timeout 1800)
  stage "sanitizer tests"
fi

if [ -n "$windows" ]; then
  status=0
  wait "$windows" || status=$?
  windows=
  cat "$windows_log"
  [ "$status" -eq 0 ] || { echo "scripts/windows.sh failed (exit status $status)" >&2; exit "$status"; }
  stage "Windows build and Wine"
fi
