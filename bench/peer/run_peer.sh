#!/usr/bin/env bash
# The rules engine's decision against an open-source HA scheduler on the same
# machine, in one run.
#
#   bash bench/peer/run_peer.sh [BUILD_DIR]      (default: build)
#
# 1. Runs bench_wexae_decide (BUILD_DIR/bench/wexae_decide): BM_ColdStart/N
#    (the first decision of N floating resources, nothing running),
#    BM_StartToRunning/10000 (every decision until the cluster is at rest),
#    BM_OneFailure/10000 and BM_EngineMemory/10000.
# 2. Makes the equivalent configuration for the peer (peer_cib.awk: N Dummy
#    primitives in groups of five, chained in runs of five by mandatory order
#    and INFINITY colocation, fencing off, no-quorum-policy ignore, three
#    nodes online, nothing running) and times the peer's `crm_simulate -S -x`
#    (decide, then simulate the transition to its end) and `crm_simulate -R
#    -x` (the decision alone) on it.
# 3. Prints both sides and their ratios, and each target as met or not.
#
# The peer comes from Debian's pacemaker-cli-utils. It is installed here, for
# this benchmark only, when crm_simulate is missing (apt-get, as root); when it
# cannot be installed the peer part is skipped with a message.
#
# Environment:
#   QN_PEER_SIZES    resource counts to compare (default "1000 5000 10000";
#                    multiples of 25)
#   QN_PEER_TIMEOUT  seconds one peer run may take (default 120). A run cut
#                    off there is reported as "> limit", a lower bound: the
#                    peer's simulation grows much faster than linearly (about
#                    eight minutes for 1,000 resources on an 8-core machine).
#                    Worst case with the defaults: some seven minutes.
#
# Exit status: 0 when our figures were taken (the peer part may have been
# skipped); 1 for bad settings or when the benchmark program is missing or
# failed.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
sizes=${QN_PEER_SIZES:-"1000 5000 10000"}
limit=${QN_PEER_TIMEOUT:-120}
bench="$build/bench/wexae_decide/bench_wexae_decide"
package=pacemaker-cli-utils

case "$limit" in '' | *[!0-9]*) echo "run_peer: QN_PEER_TIMEOUT must be a whole number of seconds" >&2; exit 1 ;; esac
for n in $sizes; do
  case "$n" in '' | *[!0-9]*) echo "run_peer: QN_PEER_SIZES holds '$n', not a number" >&2; exit 1 ;; esac
  if [ "$n" -eq 0 ] || [ $((n % 25)) -ne 0 ]; then
    echo "run_peer: QN_PEER_SIZES holds $n, not a positive multiple of 25" >&2
    exit 1
  fi
done

if [ ! -x "$bench" ]; then
  echo "run_peer: $bench is missing; build it first: cmake --build $build --target benchmarks" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qn-peer.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# ---- helpers ----------------------------------------------------------------

# Human form of a time in seconds.
show() {
  awk -v t="$1" 'BEGIN {
    if (t < 1e-3) printf "%.1f us", t * 1e6; else if (t < 1) printf "%.2f ms", t * 1e3; else printf "%.2f s", t }'
}

# ours_field NAME-PREFIX FIELD: a figure of our benchmark (time in seconds,
# or a counter), or nothing.
ours_field() { awk -v p="$1/" -v f="$2" 'index($1, p) == 1 && $2 == f { print $3; exit }' "$work/ours.txt"; }

find_peer() {
  command -v crm_simulate 2>/dev/null && return 0
  [ -x /usr/sbin/crm_simulate ] && { echo /usr/sbin/crm_simulate; return 0; }
  return 1
}

# install_peer: installs the package for this benchmark; a message and a
# non-zero answer when it cannot.
install_peer() {
  echo "== peer: crm_simulate is missing; installing $package for this benchmark"
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get > /dev/null; then
    echo "== peer: SKIPPED: $package cannot be installed here (needs apt-get as root)"
    return 1
  fi
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "$package"; } > "$work/apt.log" 2>&1; then
    tail -n 5 "$work/apt.log"
    echo "== peer: SKIPPED: apt-get could not install $package"
    return 1
  fi
  return 0
}

# peer_run MODE FILE OUT: the run's wall time in seconds, "timeout" or "failed".
peer_run() {
  local t0 t1 rc
  t0=$(date +%s%N)
  timeout -k 5 "$limit" "$crm" "$1" -x "$2" > "$3" 2>&1
  rc=$?
  t1=$(date +%s%N)
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo timeout
  elif [ "$rc" -ne 0 ]; then
    echo failed
  else
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }'
  fi
}

peer_show() {
  case "$1" in
    timeout) echo "> ${limit} s (cut off)" ;;
    failed) echo "failed" ;;
    *) show "$1" ;;
  esac
}

# ratio PEER OURS: "N x", "> N x" after a time-out, "-" when unknown.
ratio() {
  [ -z "$2" ] && { echo "-"; return; }
  case "$1" in
    timeout) awk -v p="$limit" -v o="$2" 'BEGIN { printf "> %.0f x", p / o }' ;;
    failed) echo "-" ;;
    *) awk -v p="$1" -v o="$2" 'BEGIN { printf "%.0f x", p / o }' ;;
  esac
}

# ---- ours -------------------------------------------------------------------
echo "== ours: $bench"
if ! "$bench" --benchmark_out="$work/ours.json" --benchmark_out_format=json; then
  echo "run_peer: $bench failed" >&2
  exit 1
fi

# "name field value" lines: the real time in seconds ("time") and each counter.
awk '
  function flush() { if (name != "") for (k in vals) printf "%s %s %s\n", name, k, vals[k]; name = ""; split("", vals) }
  /^ *"name":/ { flush(); name = $0; sub(/^[^:]*: *"/, "", name); sub(/".*$/, "", name); next }
  name == "" { next }
  /^ *"real_time":/ { v = $2; sub(/,$/, "", v); rt = v; next }
  /^ *"time_unit":/ {
    u = $2; gsub(/[",]/, "", u); f = 1
    if (u == "ms") f = 1e-3; else if (u == "us") f = 1e-6; else if (u == "ns") f = 1e-9
    vals["time"] = sprintf("%.9f", rt * f); next
  }
  /^ *"[a-z_A-Z]+": [-0-9.e+]+,?$/ { k = $1; gsub(/[":]/, "", k); v = $2; sub(/,$/, "", v); vals[k] = v + 0; next }
  /^ *}/ { flush() }
' "$work/ours.json" > "$work/ours.txt"

# ---- the peer ---------------------------------------------------------------
crm=$(find_peer)
if [ -z "$crm" ] && install_peer; then
  crm=$(find_peer)
  [ -z "$crm" ] && echo "== peer: SKIPPED: $package is installed but crm_simulate is not there"
fi

verdict_s=""
verdict_r=""
compare() {
  local n cib ours s r note planned started
  echo
  echo "== peer: $crm ($("$crm" --version 2>/dev/null | head -n 1)), at most ${limit} s a run"
  printf '%-10s %-16s %-24s %-12s %-20s %s\n' resources "ours cold start" "peer -S (decide+run)" ratio \
    "peer -R (decide)" ratio
  for n in $sizes; do
    cib="$work/cib-$n.xml"
    if ! awk -v resources="$n" -f "$here/peer_cib.awk" > "$cib"; then
      echo "run_peer: no configuration for $n resources" >&2
      continue
    fi
    ours=$(ours_field "BM_ColdStart/$n" time)
    s=$(peer_run -S "$cib" "$work/peer-S-$n.txt")
    r=$(peer_run -R "$cib" "$work/peer-R-$n.txt")
    # The peer must have planned (and, simulating, reached) a start of every
    # resource for its time to stand beside ours.
    note=""
    case "$r" in
      timeout) ;;
      failed) note="$note (peer -R: $(tail -n 1 "$work/peer-R-$n.txt"))" ;;
      *) planned=$(grep -c '^ *\* Start ' "$work/peer-R-$n.txt")
         [ "$planned" -ne "$n" ] && note="$note (peer -R planned $planned of $n starts)" ;;
    esac
    case "$s" in
      timeout) ;;
      failed) note="$note (peer -S: $(tail -n 1 "$work/peer-S-$n.txt"))" ;;
      *) started=$(sed -n '/^Revised Cluster Status/,$p' "$work/peer-S-$n.txt" | grep -c 'Started node')
         [ "$started" -ne "$n" ] && note="$note (peer -S started $started of $n)" ;;
    esac
    printf '%-10s %-16s %-24s %-12s %-20s %s%s\n' "$n" "$(if [ -n "$ours" ]; then show "$ours"; else echo '-'; fi)" \
      "$(peer_show "$s")" "$(ratio "$s" "$ours")" "$(peer_show "$r")" "$(ratio "$r" "$ours")" "$note"
    if [ "$n" -eq 10000 ] && [ -n "$ours" ]; then
      verdict_s=$s
      verdict_r=$r
    fi
  done
}

if [ -n "$crm" ]; then
  # The simulation keeps its working copy in a shadow file; a run cut off at
  # the time limit would leave it in the system's own folder.
  mkdir -p "$work/shadow"
  export CIB_shadow_dir="$work/shadow"
  compare
fi

# ---- targets ----------------------------------------------------------------
echo
cold=$(ours_field BM_ColdStart/10000 time)
if [ -n "$cold" ]; then
  online=$(ours_field BM_ColdStart/10000 online)
  echo "target: cold start of 10,000 resources within 1 s: $(awk -v t="$cold" 'BEGIN { print (t <= 1) ? "met" : "NOT met" }')" \
    "($(show "$cold"), ${online:-0} online orders)"
  [ "${online:-0}" = 0 ] && echo "  note: the decision gave no online order: it decided nothing"
  full=$(ours_field BM_StartToRunning/10000 time)
  [ -n "$full" ] && echo "  from the cold start to a cluster at rest, every decision summed: $(show "$full")" \
    "($(ours_field BM_StartToRunning/10000 decisions) decisions)"
  case "$verdict_s" in
    "") if [ -z "$crm" ]; then
          echo "target: 100 times faster than the peer: not measured (the peer is not installed)"
        else
          echo "target: 100 times faster than the peer: not measured (10000 not among QN_PEER_SIZES)"
        fi ;;
    failed) echo "target: 100 times faster than the peer: not measured (the peer failed)" ;;
    timeout) awk -v p="$limit" -v o="$cold" 'BEGIN {
        printf "target: 100 times faster than the peer (crm_simulate -S): %s (more than %.0f x)\n",
          (p / o >= 100) ? "met" : "undecided: raise QN_PEER_TIMEOUT", p / o }' ;;
    *) awk -v p="$verdict_s" -v o="$cold" 'BEGIN {
        printf "target: 100 times faster than the peer (crm_simulate -S): %s (%.0f x)\n", (p / o >= 100) ? "met" : "NOT met", p / o }' ;;
  esac
  case "$verdict_r" in
    "" | failed | timeout) ;;
    *) awk -v p="$verdict_r" -v o="$cold" 'BEGIN { printf "  against the peer%cs decision alone (crm_simulate -R): %.0f x\n", 39, p / o }' ;;
  esac
fi
fail=$(ours_field BM_OneFailure/10000 time)
if [ -n "$fail" ]; then
  echo "target: decision after one failure within 5 ms: $(awk -v t="$fail" 'BEGIN { print (t <= 0.005) ? "met" : "NOT met" }')" \
    "($(show "$fail"), $(ours_field BM_OneFailure/10000 orders) orders)"
fi
memory=$(ours_field BM_EngineMemory/10000 decided_MB)
if [ -n "$memory" ]; then
  awk -v m="$memory" -v p="$(ours_field BM_EngineMemory/10000 model_MB)" 'BEGIN {
    if (m <= 0) { print "target: memory for 10,000 resources within 200 MB: not measured (no heap figures here)"; exit }
    printf "target: memory for 10,000 resources within 200 MB: %s (%.0f MB after the cold start, %.0f MB the model alone)\n",
      (m <= 200) ? "met" : "NOT met", m, p }'
fi
exit 0
