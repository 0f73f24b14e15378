#!/usr/bin/env bash
# Runs the CI (.ci/run) cold, warm or both, and prints the time of each
# stage side by side with the total; each run's whole output is kept in
# ci-time-<mode>.log. Run it the way CI runs, e.g. on two cores from a
# fresh clone:
#   git clone <repo> /tmp/ci && cd /tmp/ci && CI=true taskset -c 0,1 bash scripts/ci-time.sh
#   scripts/ci-time.sh cold     only the cold run; `warm` only the warm one
# A cold run has the compiler cache off (CCACHE_DISABLE=1): every object is
# compiled, as on a machine that never built the tree. A warm run uses the
# cache (cmake/QnCommon.cmake), which the cold run does not fill, so a warm
# run right after a cold one still compiles what the cache lacks: run it
# twice for the figure of a change on a machine that built main before.
# Both start from no build trees. The ThreadSanitizer tree builds in the
# background from the end of asan-build on (.ci/run): tsan-unit's wall time
# is what was left of that build and its tests, its processor time the
# whole of both. JOBS defaults to the cores this process
# may use (nproc honours taskset). CI_KEEP_GOING=1 runs every stage even
# after one failed.
set -uo pipefail
cd "$(dirname "$0")/.."
modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(cold warm)
rc=0
declare -A table=()
stages=()
for mode in "${modes[@]}"; do
  case "$mode" in
    cold) cache=(CCACHE_DISABLE=1) ;;
    warm) cache=() ;;
    *) echo "ci-time: usage: $0 [cold] [warm]" >&2; exit 2 ;;
  esac
  log=${CI_TIME_LOG:-ci-time}-$mode.log
  rm -rf build build-asan build-tsan build-tidy
  start=$(date -u +%FT%TZ)
  echo "ci-time: $mode run on $(nproc) cores, started $start, log $log, commit $(git rev-parse --short HEAD)"
  env "${cache[@]}" bash .ci/run > "$log" 2>&1
  one=$?
  [ "$one" = 0 ] || rc=$one
  echo "ci-time: $mode run ended $(date -u +%FT%TZ), exit $one"
  # The stage table that .ci/run prints last: "  name  NmSSs  cpu NmSSs  result".
  while read -r name wall _ cpu result; do
    [[ " ${stages[*]} " == *" $name "* ]] || stages+=("$name")
    table[$mode,$name]="$wall (cpu $cpu) $result"
  done < <(sed -n '/^== CI stage times/,$p' "$log" | grep -E '^  [a-z-]+ +[0-9]+m[0-9]+s')
done
echo
printf '== CI stage times, commit %s, %s cores\n' "$(git rev-parse --short HEAD)" "$(nproc)"
for name in "${stages[@]}"; do
  line=$(printf '  %-14s' "$name")
  for mode in "${modes[@]}"; do
    line+=$(printf '  %-5s %-32s' "$mode" "${table[$mode,$name]:-(not run)}")
  done
  echo "$line"
done
exit "$rc"
