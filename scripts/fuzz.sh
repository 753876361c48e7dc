#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan) and runs each
# on its seed corpus, then prints every target's executions and coverage.
#
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET...]
#
# SECONDS per target (default 600), JOBS parallel fuzzing processes per
# target (default 1; more uses libFuzzer's fork mode), TARGETs by name
# (vallist, rawblock, ...; default all). New inputs go to
# build-fuzz/work/<name>/, never into the checked-in seeds; a crashing input
# is kept as build-fuzz/work/crash-<name>-*. Exit status 1 when any target
# failed. The CI runs it briefly: scripts/fuzz.sh 3 1.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-600}
JOBS=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
BUILD="$ROOT/build-fuzz"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNALTO_FUZZ=ON -DNALTO_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" -j "$(nproc)" fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/*_fuzzer.cpp; do n=$(basename "$f" _fuzzer.cpp); targets+=("$n"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
summary=""
for name in "${targets[@]}"; do
  bin="$BUILD/fuzz/${name}_fuzzer"
  work="$BUILD/work/$name"
  log="$BUILD/work/$name.log"
  mkdir -p "$work"
  opts=()
  [ -f "$ROOT/fuzz/$name.options" ] && read -r -a opts < "$ROOT/fuzz/$name.options"
  par=()
  [ "$JOBS" -gt 1 ] && par=(-fork="$JOBS" -ignore_crashes=0)
  echo "=== fuzz $name (${SECONDS_EACH}s, $JOBS job(s))"
  if ! "$bin" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -close_fd_mask=1 \
        -artifact_prefix="$BUILD/work/crash-$name-" "${par[@]}" "${opts[@]}" \
        "$work" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1; then
    failed=1
    echo "--- $name FAILED; the end of its log ($log):"
    tail -40 "$log"
  fi
  # Fork mode prints no stat lines: the grep finds nothing there.
  execs=$({ grep -E '^stat::number_of_executed_units' "$log" || true; } | awk '{s+=$2} END {print s+0}')
  if [ "$execs" = "0" ]; then  # fork mode: the last status line counts every job
    execs=$({ grep -oE '^#[0-9]+' "$log" || true; } | tail -1 | tr -d '#')
  fi
  cov=$({ grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" || true; } | tail -1)
  summary+=$(printf '%-18s executions %12s  %s' "$name" "${execs:-?}" "${cov:-no coverage line}")$'\n'
done
echo "=== fuzz summary"
printf '%s' "$summary"
exit $failed
