#!/usr/bin/env bash
# Builds the benchmark program in Release (build-bench/) and runs it: every
# conversion of the processing chain on the emulated instrument's scans, the
# real FFT beside FFTW3, the whole chain through the data manager (latency,
# throughput, CPU and heap allocations per scan) and an emulator collection.
# It ends with a summary table of the figures and the performance targets.
#
#   scripts/bench.sh                      everything (about three minutes)
#   scripts/bench.sh --benchmark_filter=Fft
#   scripts/bench.sh --paced_scans=120 --collect_seconds=60
#
# Arguments go to the program: Google Benchmark's --benchmark_* flags and
# its own --chain_scans=N (scans per full-rate run, 400), --paced_scans=N
# (scans at one per 500 ms, 40) and --collect_seconds=S (emulator run, 10).
# Repetitions default to 5 (the summary takes their median); pass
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
for a in "$@"; do
  case "$a" in --benchmark_repetitions=*) REPS=() ;; esac
done
echo "=== run"
"$ROOT/build-bench/bench/nalto_bench" "${REPS[@]}" "$@"
