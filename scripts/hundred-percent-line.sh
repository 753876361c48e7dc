#!/usr/bin/env bash
# The 100 % line of the emulated instrument: background and sample both
# taken with the empty beam, coadded from 1, 4, 16 and 64 scans (or the
# counts given as arguments). Prints the RMS of the absorbance in three
# windows; with the detector noise drawn afresh for every scan it falls as
# the square root of the scan count. About two minutes for the default
# counts (the emulator delivers two scans a second).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
TOOL=${NALTO_TOOL:-$ROOT/build-release/tools/nalto}
if [ ! -x "$TOOL" ]; then
  "$ROOT/scripts/install-deps.sh"
  cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALTO_BUILD_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-release" -j "$(nproc)" nalto_tool
fi
COUNTS=${*:-1 4 16 64}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf '%6s  %12s  %12s  %12s  %s\n' scans "1000-1200" "1900-2100" "2500-2700" "(RMS absorbance by cm-1 window)"
for n in $COUNTS; do
  "$TOOL" collect --sample none --coadds "$n" -q --out "$WORK/$n" >/dev/null
  awk -F, -v n="$n" 'NR > 1 {
      for (w = 0; w < 3; ++w) if ($1 >= lo[w] && $1 <= hi[w]) { s[w] += $2; q[w] += $2 * $2; c[w]++ }
    }
    BEGIN { lo[0] = 1000; hi[0] = 1200; lo[1] = 1900; hi[1] = 2100; lo[2] = 2500; hi[2] = 2700 }
    END {
      printf "%6d", n
      for (w = 0; w < 3; ++w) { m = s[w] / c[w]; printf "  %12.3e", sqrt(q[w] / c[w] - m * m) }
      printf "\n"
    }' "$WORK/$n/absorbance.csv"
done
