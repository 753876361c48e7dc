#!/usr/bin/env bash
# Builds the benchmark program in Release (build-bench/) and runs it: every
# conversion of the processing chain on the emulated instrument's scans, the
# real FFT beside FFTW3, the whole chain through the data manager (latency,
# throughput, CPU and heap allocations per scan) and an emulator collection.
# It ends with a summary table of the figures and the performance targets.
#
#   scripts/bench.sh                      everything (about seven minutes)
#   scripts/bench.sh --benchmark_filter=Fft
#   scripts/bench.sh --paced_scans=1000 --idle_scans=300 --collect_seconds=60
#   scripts/bench.sh --two-cores          the paced chain on cores 0 and 1,
#                                         with core 1 kept busy meanwhile
#
# Arguments go to the program: Google Benchmark's --benchmark_* flags and
# its own --chain_scans=N (scans per full-rate repetition, 400),
# --paced_scans=N (scans per repetition at one per 50 ms, 300),
# --idle_scans=N (at one per 500 ms, 30) and --collect_seconds=S (emulator
# run per repetition, 5). Repetitions default to 5 (the summary gives their
# median, spread and how many met each target); pass
# --benchmark_repetitions=N to change that.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# FFTW3 is the benchmarks' yardstick only; nothing shipped links it.
"$ROOT/scripts/install-deps.sh" libfftw3-dev

echo "=== build build-bench (Release)"
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNALTO_BUILD_BENCH=ON -DNALTO_BUILD_TESTS=OFF >/dev/null
ninja -C "$ROOT/build-bench" -j "$(nproc)" nalto_bench

REPS=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
TWO_CORES=0
ARGS=()
for a in "$@"; do
  case "$a" in
    --benchmark_repetitions=*) REPS=(); ARGS+=("$a") ;;
    --two-cores) TWO_CORES=1 ;;
    *) ARGS+=("$a") ;;
  esac
done
BENCH="$ROOT/build-bench/bench/nalto_bench"
if [ "$TWO_CORES" = 1 ]; then
  # A machine with two cores, one of them taken by other work: the whole
  # program on cores 0 and 1 while a busy loop holds core 1.
  echo "=== run on cores 0,1 with core 1 busy"
  taskset -c 1 bash -c 'while :; do :; done' &
  BUSY=$!
  trap 'kill "$BUSY" 2>/dev/null || true' EXIT
  taskset -c 0,1 "$BENCH" "${REPS[@]}" --benchmark_filter='BM_ChainPaced' "${ARGS[@]}"
  exit 0
fi
echo "=== run"
"$BENCH" "${REPS[@]}" "${ARGS[@]}"
