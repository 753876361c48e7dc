#!/usr/bin/env bash
# Compares the symbols the shared library exports with the reviewed list
# kept beside this script. Instantiations of the standard library's own
# templates are left out (they follow the standard library's visibility).
# With GCC the two must be equal; with another compiler, which may emit
# other inline copies, nothing may be exported that the list lacks.
# Regenerate the list after a deliberate change of the public API:
#   check_exports.sh LIB LIST --update
set -euo pipefail
LIB=$1
LIST=$2
MODE=${3:-}
COMPILER=${4:-GNU}
ACTUAL=$(mktemp)
trap 'rm -f "$ACTUAL"' EXIT
nm -D --defined-only "$LIB" | awk '{print $3}' | c++filt \
  | grep -v -E '^((typeinfo|typeinfo name|vtable|VTT|construction vtable) for )?([^(]* )?(std::|__gnu_cxx::)' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | LC_ALL=C sort -u > "$ACTUAL"
if [ "$MODE" = "--update" ]; then
  cp "$ACTUAL" "$LIST"
  echo "wrote $(wc -l < "$LIST") symbols to $LIST"
  exit 0
fi
EXTRA=$(LC_ALL=C comm -23 "$ACTUAL" "$LIST")
MISSING=$(LC_ALL=C comm -13 "$ACTUAL" "$LIST")
status=0
if [ -n "$EXTRA" ]; then
  echo "exported but not in $LIST:"
  echo "$EXTRA"
  status=1
fi
if [ "$COMPILER" = "GNU" ] && [ -n "$MISSING" ]; then
  echo "in $LIST but not exported:"
  echo "$MISSING"
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l < "$ACTUAL") exported symbols, all in the list"
exit $status
