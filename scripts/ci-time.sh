#!/usr/bin/env bash
# Runs the CI (.ci/run) and prints the time of each stage and the total;
# the whole output is kept in ci-time.log. Run it the way CI runs, e.g. on
# two cores from a fresh clone:
#   git clone <repo> /tmp/ci && cd /tmp/ci && taskset -c 0,1 bash scripts/ci-time.sh
# JOBS defaults to the cores this process may use (nproc honours taskset).
# Note: ccache (cmake/QnCommon.cmake) lets a clone on a machine that built
# the tree before reuse its objects; CCACHE_DISABLE=1 measures a cold build.
set -uo pipefail
cd "$(dirname "$0")/.."
log=${CI_TIME_LOG:-ci-time.log}
start=$(date -u +%FT%TZ)
echo "ci-time: $(nproc) cores, started $start, log $log"
bash .ci/run 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
echo "ci-time: started $start, ended $(date -u +%FT%TZ), exit $rc"
exit "$rc"
