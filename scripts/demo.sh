#!/usr/bin/env bash
# Main job: builds the SDK and the nalto tool in Release, then collects a
# background and a polystyrene-film sample from the built-in emulated
# instrument. Leaves the single beams and the absorbance spectrum as
# JCAMP-DX and CSV files and a picture in out/, and prints the peak table.
# Extra arguments go to `nalto collect` (see `nalto collect --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALTO_BUILD_TESTS=OFF >/dev/null
ninja -C "$ROOT/build-release" -j "$(nproc)" nalto_tool
mkdir -p "$ROOT/out"
"$ROOT/build-release/tools/nalto" collect --sample polystyrene --coadds 8 --out "$ROOT/out" "$@"
