#!/usr/bin/env bash
# Fails when clang-format (.clang-format) would change any tracked C or C++
# source (or of the files given); lists the first files that differ.
# `make format` rewrites them. A missing clang-format, or one that fails on
# a file for any other reason than a difference, fails the check too (exit
# 2): a gate that cannot look must not pass.
#   scripts/format-check.sh [file ...]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format > /dev/null || { echo "format-check: clang-format is not installed (make deps)"; exit 2; }
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each batch's output and exit status apart: a difference and a failure of
# the tool look alike in the status alone.
export FORMAT_WORK=$work
if [ $# -gt 0 ]; then printf '%s\0' "$@"; else git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'; fi |
  xargs -0 -n 40 -P "$jobs" sh -c '
    log=$(mktemp "$FORMAT_WORK/batch.XXXXXX")
    clang-format --dry-run -Werror "$@" > "$log" 2>&1; echo $? > "$log.rc"' format-check
differ="$work/differ"
cat "$work"/batch.* 2>/dev/null | grep -aE '\[-Wclang-format-violations\]$' |
  grep -aoE '^[^ :]+\.(c|cc|cpp|h|hpp):[0-9]+:[0-9]+: error:' | cut -d: -f1 | sort -u > "$differ" || true
broken=0
for rc in "$work"/batch.*.rc; do
  [ -e "$rc" ] || continue
  code=$(cat "$rc")
  log=${rc%.rc}
  # A batch that failed without naming a difference: the tool broke.
  if [ "$code" != 0 ] && ! grep -qaE '\[-Wclang-format-violations\]$' "$log"; then
    echo "format-check: clang-format failed (exit $code):"
    head -5 "$log"
    broken=1
  fi
done
ls "$work"/batch.*.rc > /dev/null 2>&1 || { echo "format-check: clang-format checked nothing"; exit 2; }
n=$(wc -l < "$differ")
if [ "$n" -gt 0 ]; then
  echo "format-check: $n files differ from clang-format (run make format); the first:"
  head -20 "$differ"
  exit 1
fi
[ "$broken" = 0 ] || exit 2
echo "format-check: every C/C++ source is formatted"
