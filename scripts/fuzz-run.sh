#!/usr/bin/env bash
# Runs every fuzz target of a build tree (its fuzz-targets.txt, written by
# fuzz/CMakeLists.txt) for a fixed time each, from its seed corpus; new
# inputs land in <tree>/fuzz-work/<target>/, and so does a crashing input.
#   scripts/fuzz-run.sh <build tree> [seconds per target] [target ...]
set -euo pipefail
tree=${1:?build tree}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : $# ))
list="$tree/fuzz-targets.txt"
[ -f "$list" ] || { echo "fuzz-run: no $list (configure with -DQN_FUZZ=ON)"; exit 1; }
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Targets run side by side, JOBS at a time (default: every core): each is
# one process with its own time, so the results are those of a run one
# after the other, in less time. Their reports follow in the list's order.
jobs_max=${JOBS:-$(nproc)}
[ "$jobs_max" -ge 1 ] 2> /dev/null || jobs_max=1
run_one() {
  local exe=$1 work=$2 seeds=$3 extra=$4 rc=0
  # shellcheck disable=SC2086
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/" $extra "$work" "$seeds" > "$work.log" 2>&1 || rc=$?
  echo "$rc" > "$work.rc"
}
failed=()
names=() works=()
while IFS=$'\t' read -r name exe work seeds extra; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  if [ ! -x "$exe" ]; then echo "fuzz-run: $name is not built ($exe)"; failed+=("$name"); continue; fi
  mkdir -p "$work"
  rm -f "$work.rc"
  names+=("$name")
  works+=("$work")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
  run_one "$exe" "$work" "$seeds" "$extra" &
done < "$list"
wait
for i in "${!names[@]}"; do
  name=${names[$i]} work=${works[$i]} log="${works[$i]}.log"
  echo "== $name: ${seconds}s"
  if [ "$(cat "$work.rc" 2> /dev/null || echo 1)" = 0 ]; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '; echo
  else
    echo "fuzz-run: $name FAILED (log: $log)"; tail -40 "$log"; failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then echo "fuzz-run: failed: ${failed[*]}"; exit 1; fi
echo "fuzz-run: every target ran ${seconds}s without a finding"
