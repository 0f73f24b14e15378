#!/usr/bin/env bash
# Fails when clang-format (.clang-format) would change any tracked C or C++
# source (or of the files given); lists the first files that differ.
# `make format` rewrites them.
#   scripts/format-check.sh [file ...]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ $# -gt 0 ]; then printf '%s\0' "$@"; else git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'; fi |
  xargs -0 -n 40 -P "$jobs" clang-format --dry-run -Werror 2>&1 |
  grep -aoE '^[^ :]+\.(c|cc|cpp|h|hpp):[0-9]+:[0-9]+: error:' | cut -d: -f1 | sort -u > "$out" || true
n=$(wc -l < "$out")
if [ "$n" -gt 0 ]; then
  echo "format-check: $n files differ from clang-format (run make format); the first:"
  head -20 "$out"
  exit 1
fi
echo "format-check: every C/C++ source is formatted"
