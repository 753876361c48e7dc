#!/usr/bin/env bash
# The flat library exports exactly the functions of its linker map: the
# classic functions (all of them) and this SDK's documented extensions.
set -euo pipefail
LIB=$1
MAP=$2
CLASSIC=$3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
nm -D --defined-only "$LIB" | awk '$2 ~ /^[TWiV]$/ {print $3}' | sed 's/@.*//' | sort -u > "$WORK/exported"
grep -o 'Keplo_[A-Za-z0-9_]*' "$MAP" | sort -u > "$WORK/listed"
if ! diff -u "$WORK/listed" "$WORK/exported"; then
  echo "exported symbols differ from $MAP" >&2
  exit 1
fi
missing=$(comm -23 <(sort -u "$CLASSIC") "$WORK/exported")
if [ -n "$missing" ]; then
  echo "classic functions not exported: $missing" >&2
  exit 1
fi
echo "$(wc -l < "$WORK/exported") functions exported, $(wc -l < "$CLASSIC") of them classic"
