#!/usr/bin/env bash
# Installs the build dependencies, then builds and runs the whole test suite
# four times: a plain build, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer (GCC), and a plain build with Clang, each in its own build
# directory and with warnings as errors; last, builds the fuzz targets with
# clang and runs each on its seed corpus for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

"$ROOT/scripts/install-deps.sh"

run_suite() {
  local dir=$1; shift
  echo "=== build $dir ($*)"
  cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja -DNALTO_WERROR=ON "$@" >/dev/null
  ninja -C "$ROOT/$dir" -j "$JOBS"
  echo "=== test $dir"
  (cd "$ROOT/$dir" && $WRAP ctest --output-on-failure -j "$JOBS" --timeout 600)
}

WRAP=""
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
WRAP=""
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$ROOT/tests/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DNALTO_SANITIZE=address
# ThreadSanitizer cannot map its shadow memory under the kernel's widest
# address-space randomisation; run it with randomisation off for this process.
if setarch "$(uname -m)" -R true 2>/dev/null; then WRAP="setarch $(uname -m) -R"; fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DNALTO_SANITIZE=thread
WRAP=""
CXX=clang++ CC=clang run_suite build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$ROOT/scripts/fuzz.sh" 3 1
echo "=== all suites passed"
