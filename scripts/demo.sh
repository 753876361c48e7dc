#!/usr/bin/env bash
# Main job: builds the SDK in Release and runs it against the emulated
# instrument.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$ROOT/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNALTO_BUILD_TESTS=OFF >/dev/null
ninja -C "$ROOT/build-release" -j "$(nproc)"
if [ -x "$ROOT/build-release/tools/nalto" ]; then
  mkdir -p "$ROOT/out"
  "$ROOT/build-release/tools/nalto" collect --sample polystyrene --out "$ROOT/out" "$@"
else
  echo "libnalto built: $(ls "$ROOT"/build-release/libnalto.so*)"
  echo "The command-line tool is not part of this build yet."
fi
