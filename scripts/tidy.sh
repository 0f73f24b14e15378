#!/usr/bin/env bash
# clang-tidy (checks of .clang-tidy) over the project's C/C++ sources that a
# configured clang tree compiles; a finding fails the run.
#   scripts/tidy.sh <tree> [jobs] [file ...]
# Files: the given ones; else with TIDY_BASE=<git ref> the sources changed
# since that ref (at most TIDY_MAX_FILES of them when it is set, the most
# recently changed first; the rest are named); else every source of the
# tree's compile commands.
# TIDY_CHECKS=<list> is added to the checks of .clang-tidy (e.g.
# 'clang-analyzer-core.*,clang-analyzer-unix.*' for a deep run with the
# path-sensitive analyzer, which costs ~6x; '-*,<check>' runs one check).
# A missing clang-tidy, or a run on a file that fails without a finding
# (a crash, an unreadable compile command), fails too (exit 2): a gate that
# cannot look must not pass.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-tidy > /dev/null || { echo "tidy: clang-tidy is not installed (make deps)"; exit 2; }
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
    # Most recently changed first: a cap keeps the sources the latest
    # commits touched.
    mapfile -t changed < <(git log --format= --name-only "$TIDY_BASE"..HEAD -- '*.c' '*.cc' '*.cpp' |
      awk 'NF && !seen[$0]++' | sed "s|^|$top/|")
    declare -A compiled=()
    for f in "${all[@]}"; do compiled[$f]=1; done
    for c in "${changed[@]}"; do [ -n "${compiled[$c]:-}" ] && [ -f "$c" ] && files+=("$c"); done
    max=${TIDY_MAX_FILES:-0}
    if [ "$max" -gt 0 ] && [ ${#files[@]} -gt "$max" ]; then
      echo "tidy: ${#files[@]} sources changed since $TIDY_BASE; checking the $max changed last (TIDY_MAX_FILES), not:"
      printf '  %s\n' "${files[@]:$max}" | sed "s|$top/||"
      files=("${files[@]:0:$max}")
    fi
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
  clang-tidy -p "$TIDY_TREE" --quiet $TIDY_EXTRA "$1" > "$log" 2>&1; echo "$? $1" > "$log.rc"' tidy
# clang-tidy ends with 1 when a file does not compile (its errors are
# findings below); any other failure, or a 1 without a diagnostic, is the
# tool's.
broken=0
for rc in "$out"/*.log.rc; do
  read -r code file < "$rc"
  log=${rc%.rc}
  if [ "$code" = 0 ]; then continue; fi
  if [ "$code" = 1 ] && grep -qE '^/[^ ]+:[0-9]+:[0-9]+: error:' "$log"; then continue; fi
  echo "tidy: clang-tidy failed on ${file#"$top"/} (exit $code):"
  head -5 "$log"
  broken=1
done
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
[ "$broken" = 0 ] || exit 2
echo "tidy: no findings"
