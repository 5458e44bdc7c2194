#!/usr/bin/env bash
# Builds and runs the whole test suite: the ordinary build, kestro-cli.exe and the engine's tests
# for Windows under Wine (scripts/windows.sh), then (unless KESTRO_NO_SANITIZE=1) the same suite
# built with AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors. The fuzz
# targets are built and run briefly each (scripts/fuzz.sh --quick).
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

# kestro-cli.exe cross-built, its engine tests and a round trip under Wine (unless KESTRO_NO_WINDOWS=1).
if [ "${KESTRO_NO_WINDOWS:-0}" != 1 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  scripts/windows.sh
  stage "Windows build and Wine"
fi

if [ "${KESTRO_NO_SANITIZE:-0}" != 1 ]; then
  scripts/setup.sh build-asan -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DKESTRO_SANITIZE=ON -DKESTRO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1
  stage "sanitizer build"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
  (cd build-asan && ctest --output-on-failure -j2 --timeout 1800)
  stage "sanitizer tests"
fi
