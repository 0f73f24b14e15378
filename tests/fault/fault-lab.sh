#!/bin/bash
# The fault lab's long form: RUNS runs of STEPS steps each, the seeds SEED,
# SEED+1, ...; MACHINES machines (3 or 5; FIVE=k: every k-th run on five).
# Each run's output goes to <tree>/fault-lab/seed-<seed>.log; at the end a
# line per run and the times from fault to rest per step kind over all runs.
# Usage: tests/fault/fault-lab.sh <tree> (make fault-lab sets the rest).
set -u
tree=${1:-build}
runs=${RUNS:-1}
steps=${STEPS:-50}
seed=${SEED:-$(( $(date +%s) % 1000000 ))}
machines=${MACHINES:-3}
five=${FIVE:-0}
program=$tree/tests/fault/qn_fault_lab
out=$tree/fault-lab
mkdir -p "$out"
times=$out/times-$seed.tsv
: > "$times"
failed=0
echo "fault lab: $runs run(s) of $steps steps from seed $seed (logs in $out)"
for ((i = 0; i < runs; i++)); do
  s=$((seed + i))
  m=$machines
  if [ "$five" -gt 0 ] && [ $(((i + 1) % five)) -eq 0 ]; then m=5; fi
  log=$out/seed-$s.log
  start=$(date +%s)
  QN_FAULT_SEED=$s QN_FAULT_STEPS=$steps QN_FAULT_MACHINES=$m QN_FAULT_TIMES=$times QN_FAULT_KEEP=$out \
    "$program" --gtest_color=no > "$log" 2>&1
  rc=$?
  summary=$(grep -E '^fault lab: seed [0-9]+: ' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "seed $s ($m machines): passed in $(( $(date +%s) - start )) s: ${summary#*: }"
  else
    failed=$((failed + 1))
    echo "seed $s ($m machines): FAILED (exit $rc) in $(( $(date +%s) - start )) s: ${summary#*: }"
    grep -m3 -E '^VIOLATION' "$log" | cut -c1-400
  fi
done
echo "times from the fault to rest over all runs (s):"
python3 - "$times" <<'PY'
import sys, statistics
t = {}
for line in open(sys.argv[1]):
    k, v = line.rstrip("\n").split("\t")
    t.setdefault(k, []).append(float(v))
for k in sorted(t):
    v = sorted(t[k])
    print(f"  {k:28} n={len(v):<4} min {v[0]:6.1f}  median {statistics.median(v):6.1f}  max {v[-1]:6.1f}")
PY
echo "fault lab: $((runs - failed)) of $runs run(s) passed"
[ $failed -eq 0 ]
