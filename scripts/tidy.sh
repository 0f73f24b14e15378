#!/usr/bin/env bash
# clang-tidy (checks of .clang-tidy) over the project's C/C++ sources that a
# configured clang tree compiles; a finding fails the run.
#   scripts/tidy.sh <tree> [jobs] [file ...]
# Files: the given ones; else with TIDY_BASE=<git ref> the sources changed
# since that ref; else every source of the tree's compile commands.
# TIDY_CHECKS=<list> is added to the checks of .clang-tidy (e.g.
# 'clang-analyzer-core.*,clang-analyzer-unix.*' for a deep run with the
# path-sensitive analyzer, which costs ~6x; '-*,<check>' runs one check).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:?configured clang build tree}
jobs=${2:-$(nproc)}
shift $(( $# >= 2 ? 2 : $# ))
db="$tree/compile_commands.json"
[ -f "$db" ] || { echo "tidy: no $db"; exit 1; }
top=$(pwd)
# Headers made at build time (message catalogues) must exist first.
mapfile -t made < <(ninja -C "$tree" -t targets all | sed -n 's|^\([^/][^ ]*\.h\): CUSTOM_COMMAND$|\1|p')
[ ${#made[@]} -eq 0 ] || ninja -C "$tree" "${made[@]}" > /dev/null
files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do files+=("$top/${f#"$top"/}"); done
else
  mapfile -t all < <(python3 -c 'import json,sys; print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1]))})))' "$db")
  if [ -n "${TIDY_BASE:-}" ]; then
    mapfile -t changed < <(git diff --name-only "$TIDY_BASE" -- '*.c' '*.cc' '*.cpp' | sed "s|^|$top/|")
    for f in "${all[@]}"; do
      for c in "${changed[@]}"; do [ "$f" = "$c" ] && files+=("$f"); done
    done
  else
    for f in "${all[@]}"; do [[ "$f" == "$top/"* && "$f" != "$top/build"* ]] && files+=("$f"); done
  fi
fi
echo "tidy: ${#files[@]} files, $jobs jobs"
[ ${#files[@]} -gt 0 ] || exit 0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
extra=()
[ -n "${TIDY_CHECKS:-}" ] && extra+=("--checks=$TIDY_CHECKS")
export TIDY_TREE=$tree TIDY_OUT=$out TIDY_EXTRA="${extra[*]:-}"
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  log="$TIDY_OUT/$(printf %s "$1" | md5sum | cut -c1-16).log"
  # shellcheck disable=SC2086
  clang-tidy -p "$TIDY_TREE" --quiet $TIDY_EXTRA "$1" > "$log" 2>&1 || true' tidy
# Findings in the project's own files, each once (a header is seen by many
# sources).
cat "$out"/*.log | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error):' | grep -v "^$top/build" |
  sed "s|^$top/||" | sort -u > "$out/findings" || true
n=$(wc -l < "$out/findings")
if [ "$n" -gt 0 ]; then
  cat "$out/findings"
  echo "tidy: $n findings"
  sed -n 's/.*\[\([a-z0-9.,-]*\)\]$/\1/p' "$out/findings" | sort | uniq -c | sort -rn
  exit 1
fi
echo "tidy: no findings"
