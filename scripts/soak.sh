#!/usr/bin/env bash
# Soak and teardown runs of the instrument object on file playback and the
# emulated instrument (not part of scripts/test.sh, which runs short ones).
#
#   scripts/soak.sh [SECONDS] [DESTROY_COUNT]
#
# SECONDS per soak run (default 600): playback at full speed (0 ms delay),
# playback at the instrument's pace (500 ms) and the emulated instrument.
# Each prints its scans, missing or repeated scan numbers, drops, the peak of
# scans in flight against the bound, the pools' counts and the resident
# memory after warm-up. Then DESTROY_COUNT (default 50) destructions
# mid-collection after a random wait, at playback delays of 0, 1000 and
# 5000 ms and on the emulated instrument, with their maximum, mean and
# median. Builds build/ (RelWithDebInfo) first. Exit status 1 when a check
# failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-600}
DESTROYS=${2:-50}
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$ROOT/build" -j "$(nproc)" nalto_soak
SOAK="$ROOT/build/tests/nalto_soak"
failed=0
run() { echo "=== nalto_soak $*"; "$SOAK" "$@" || failed=1; }
run soak "$SECONDS_EACH" playback 0
run soak "$SECONDS_EACH" playback 500
run soak "$SECONDS_EACH" emulator 0
for d in 0 1000 5000; do run destroy "$DESTROYS" playback "$d"; done
run destroy "$DESTROYS" emulator 0
exit $failed
