#!/usr/bin/env bash
# The rules engine against an open-source HA scheduler on the same machine and
# the same shape, each side a process of its own, run after run in turn.
#
#   bash bench/peer/run_peer.sh [BUILD_DIR]      (default: build)
#
# The shape (cluster_mirror.h; peer_cib.awk for the peer): N resources in
# groups of five whose members start one after another, the groups chained in
# runs of five by order and collocation, three nodes, nothing bound or running
# beforehand, so each side places every resource itself. Each of the peer's
# resources carries a recurring monitor operation, as any real configuration
# does (the peer schedules those too; without them it has less to do).
#
# For each size, QN_PEER_RUNS times in turn (so that both sides see the same
# load on a shared machine):
# - ours: `bench_wexae_decide --fair N --rest` (BUILD_DIR/bench/wexae_decide):
#   the model build, then every decision until the cluster is at rest, the
#   daemon's answers included, in a whole process that stops at rest; its
#   wall time and peak resident memory as /usr/bin/time reports them;
# - the peer: `crm_simulate -R -x` (its decision alone, the transition
#   computed but not run), timed the same way; `crm_simulate -S -x` (decide,
#   then simulate every action) once, only when asked.
# Then one run of `bench_wexae_decide --fair N` for its own figures and the
# single failures after rest (the first apart from the later ones).
# Every timed figure is given as min / median / max over the runs, never the
# best run alone; the ratios are of the medians. Then the goals at 10,000 as
# met or not.
#
# The peer comes from Debian's pacemaker-cli-utils. When crm_simulate is
# missing the peer columns are left empty with a message; QN_PEER_INSTALL=1
# installs the package first (apt-get, as root): a benchmark does not
# install software on its own.
#
# Environment:
#   QN_PEER_SIZES    resource counts to compare (default "1000 5000 10000";
#                    multiples of 25)
#   QN_PEER_RUNS     runs of each side at each size (default 5)
#   QN_PEER_TIMEOUT  seconds one peer run may take (default 300). A run cut
#                    off there is reported as "> limit", a lower bound.
#   QN_PEER_SIMULATE 1 to try `crm_simulate -S` as well (default 0: at these
#                    sizes it does not finish within any sensible limit)
#   QN_PEER_INSTALL  1 to install the peer when it is missing (default 0)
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
runs=${QN_PEER_RUNS:-5}
limit=${QN_PEER_TIMEOUT:-300}
simulate=${QN_PEER_SIMULATE:-0}
install=${QN_PEER_INSTALL:-0}
bench="$build/bench/wexae_decide/bench_wexae_decide"
package=pacemaker-cli-utils
timer=/usr/bin/time

case "$limit" in '' | *[!0-9]*) echo "run_peer: QN_PEER_TIMEOUT must be a whole number of seconds" >&2; exit 1 ;; esac
case "$runs" in '' | *[!0-9]*) echo "run_peer: QN_PEER_RUNS must be a whole number" >&2; exit 1 ;; esac
if [ "$runs" -lt 1 ]; then
  echo "run_peer: QN_PEER_RUNS must be at least 1" >&2
  exit 1
fi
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
if [ ! -x "$timer" ]; then
  echo "run_peer: $timer is missing (Debian package time); it measures both sides" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qn-peer.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# ---- helpers ----------------------------------------------------------------

# Human form of a time in seconds.
show() {
  awk -v t="$1" 'BEGIN {
    if (t < 1e-3) printf "%.1f us", t * 1e6; else if (t < 1) printf "%.1f ms", t * 1e3; else printf "%.2f s", t }'
}

# field FILE KEY: a "key value" figure of our run, or nothing.
field() { awk -v k="$2" '$1 == k { print $2; exit }' "$1"; }

# spread FILE: "min median max" of the numbers in FILE, one a line (the
# median of an even count is the mean of the middle two); nothing when empty.
spread() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", v[1], m, v[NR] }'
}
# nth "A B C" K: the K-th word.
nth() { echo "$1" | awk -v k="$2" '{ print $k }'; }
# trio "A B C" UNIT: "A / B / C UNIT" (two decimals), or "-".
trio() {
  [ -z "$1" ] && { echo "-"; return; }
  echo "$1" | awk -v u="$2" '{ printf "%.2f / %.2f / %.2f%s\n", $1, $2, $3, u }'
}

find_peer() {
  command -v crm_simulate 2>/dev/null && return 0
  [ -x /usr/sbin/crm_simulate ] && { echo /usr/sbin/crm_simulate; return 0; }
  return 1
}

# install_peer: installs the package for this benchmark; a message and a
# non-zero answer when it cannot.
install_peer() {
  echo "== peer: crm_simulate is missing; installing $package for this benchmark (QN_PEER_INSTALL=1)"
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

# measured OUT TIMES CMD...: runs CMD as a process of its own under the time
# limit, its output in OUT; TIMES gets "wall-seconds peak-kilobytes user
# system". Answers "ok", "timeout" or "failed".
measured() {
  local out=$1 times=$2 rc
  shift 2
  timeout -k 5 "$limit" "$timer" -f '%e %M %U %S' -o "$times" "$@" > "$out" 2>&1
  rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then echo timeout
  elif [ "$rc" -ne 0 ] || [ ! -s "$times" ]; then echo failed
  else echo ok
  fi
}

# wall TIMES / peak TIMES / cpu TIMES: the figures measured() wrote (peak in
# MB, cpu the user and system time in seconds).
wall() { awk 'NF == 4 { print $1 }' "$1" | tail -n 1; }
peak() { awk 'NF == 4 { printf "%.0f", $2 / 1024 }' "$1" | tail -n 1; }
cpu() { awk 'NF == 4 { printf "%.2f", $3 + $4 }' "$1" | tail -n 1; }

crm=$(find_peer)
if [ -z "$crm" ]; then
  if [ "$install" = 1 ] && install_peer; then
    crm=$(find_peer)
    [ -z "$crm" ] && echo "== peer: SKIPPED: $package is installed but crm_simulate is not there"
  elif [ "$install" != 1 ]; then
    echo "== peer: SKIPPED: crm_simulate is not installed (Debian package $package; QN_PEER_INSTALL=1 installs it)"
  fi
fi
if [ -n "$crm" ]; then
  # The simulation keeps its working copy in a shadow file; a run cut off at
  # the time limit would leave it in the system's own folder.
  mkdir -p "$work/shadow"
  export CIB_shadow_dir="$work/shadow"
  echo "== peer: $crm ($("$crm" --version 2>/dev/null | head -n 1)), at most ${limit} s a run"
fi
echo "== ours: $bench --fair N --rest (timed as a process, $runs runs), then $bench --fair N once (its own figures and the failures)"
if [ -n "$crm" ]; then
  echo "== peer: awk -v resources=N -f $here/peer_cib.awk > cib-N.xml; $crm -R -x cib-N.xml (timed as a process, $runs runs, each after one of ours)"
  [ "$simulate" = 1 ] && echo "== peer: $crm -S -x cib-N.xml once (decide, then simulate every action)"
fi
echo

row() { printf '%-9s| %-24s %-24s %-5s %-5s %-15s %-17s %-17s | %-24s %-5s %-10s | %-8s %-8s %s\n' "$@"; }
row "" "ours: to rest, in proc." "process" "peak" "dec." "placement" "first failure" "later failures" "peer -R: process" "peak" "peer -S" "ratio" "ratio" "memory"
row resources "cpu s, min/med/max" "wall s, min/med/max" "MB" "" "node1/2/3" "cpu (wall)" "cpu (wall)" "wall s, min/med/max" "MB" "wall" "cpu" "wall" "ratio"
goal_line=""
for n in $sizes; do
  ours="$work/ours-$n.txt"
  cib="$work/cib-$n.xml"
  peer_ok=""
  note=""
  if [ -n "$crm" ]; then
    if awk -v resources="$n" -f "$here/peer_cib.awk" > "$cib"; then
      peer_ok=1
    else
      note="$note (no peer configuration)"
    fi
  fi
  : > "$work/o-wall-$n"; : > "$work/o-cpu-$n"; : > "$work/o-peak-$n"; : > "$work/o-rest-$n"
  : > "$work/p-wall-$n"; : > "$work/p-cpu-$n"; : > "$work/p-peak-$n"
  peer_cut=0
  peer_failed=""
  for r in $(seq 1 "$runs"); do
    status=$(measured "$work/ours-rest-$n-$r.txt" "$work/ours-$n-$r.time" "$bench" --fair "$n" --rest)
    if [ "$status" != ok ]; then
      echo "run_peer: $bench --fair $n --rest: $status" >&2
      exit 1
    fi
    wall "$work/ours-$n-$r.time" >> "$work/o-wall-$n"
    echo "$(cpu "$work/ours-$n-$r.time")" >> "$work/o-cpu-$n"
    echo "$(peak "$work/ours-$n-$r.time")" >> "$work/o-peak-$n"
    field "$work/ours-rest-$n-$r.txt" cpu_rest_s >> "$work/o-rest-$n"
    [ -z "$peer_ok" ] && continue
    st=$(measured "$work/peer-R-$n-$r.txt" "$work/peer-R-$n-$r.time" "$crm" -R -x "$cib")
    case "$st" in
      ok) wall "$work/peer-R-$n-$r.time" >> "$work/p-wall-$n"
          echo "$(cpu "$work/peer-R-$n-$r.time")" >> "$work/p-cpu-$n"
          echo "$(peak "$work/peer-R-$n-$r.time")" >> "$work/p-peak-$n"
          planned=$(grep -c '^ *\* Start ' "$work/peer-R-$n-$r.txt")
          [ "$r" -eq 1 ] && [ "$planned" -ne "$n" ] && note="$note (peer -R planned $planned of $n starts)" ;;
      timeout) peer_cut=$((peer_cut + 1)) ;;
      *) peer_failed="(peer -R: $(tail -n 1 "$work/peer-R-$n-$r.txt"))" ;;
    esac
  done
  status=$(measured "$ours" "$work/ours-all-$n.time" "$bench" --fair "$n")
  if [ "$status" != ok ]; then
    echo "run_peer: $bench --fair $n: $status" >&2
    exit 1
  fi
  owalls=$(spread "$work/o-wall-$n")
  ocpus=$(spread "$work/o-cpu-$n")
  orests=$(spread "$work/o-rest-$n")
  opeak=$(nth "$(spread "$work/o-peak-$n")" 3)
  placement="$(field "$ours" node1)/$(field "$ours" node2)/$(field "$ours" node3)"
  first=$(field "$ours" first_failure_us)
  later=$(field "$ours" later_failure_us)
  cfirst=$(field "$ours" cpu_first_failure_us)
  clater=$(field "$ours" cpu_later_failure_us)
  prws="-"; prp="-"; ps="-"; ratio="-"; cratio="-"; mratio="-"
  if [ -n "$peer_ok" ]; then
    pwalls=$(spread "$work/p-wall-$n")
    pcpus=$(spread "$work/p-cpu-$n")
    if [ -n "$pwalls" ]; then
      prws=$(trio "$pwalls" "")
      prp=$(nth "$(spread "$work/p-peak-$n")" 3)
      cratio=$(awk -v p="$(nth "$pcpus" 2)" -v o="$(nth "$ocpus" 2)" 'BEGIN { if (o > 0) printf "%.0f x", p / o; else print "-" }')
      ratio=$(awk -v p="$(nth "$pwalls" 2)" -v o="$(nth "$owalls" 2)" 'BEGIN { if (o > 0) printf "%.0f x", p / o; else print "-" }')
      mratio=$(awk -v p="$prp" -v o="$opeak" 'BEGIN { if (o > 0) printf "%.1f x", p / o; else print "-" }')
    fi
    if [ "$peer_cut" -gt 0 ]; then
      [ -z "$pwalls" ] && prws="> ${limit} s" && ratio=$(awk -v p="$limit" -v o="$(nth "$owalls" 2)" 'BEGIN { printf "> %.0f x", p / o }')
      note="$note ($peer_cut of $runs peer runs cut off at ${limit} s)"
    fi
    [ -n "$peer_failed" ] && { [ -z "$pwalls" ] && prws=failed; note="$note $peer_failed"; }
    if [ "$simulate" = 1 ]; then
      st=$(measured "$work/peer-S-$n.txt" "$work/peer-S-$n.time" "$crm" -S -x "$cib")
      case "$st" in
        ok) ps="$(wall "$work/peer-S-$n.time") s" ;;
        timeout) ps="> ${limit} s" ;;
        *) ps=failed ;;
      esac
    else
      ps="not run"
    fi
  fi
  us() { show "$(awk -v u="$1" 'BEGIN { print u / 1e6 }')"; }
  row "$n" "$(trio "$orests" "")" "$(trio "$owalls" "")" "$opeak" "$(field "$ours" decisions)" "$placement" \
    "$(us "$cfirst") ($(us "$first"))" "$(us "$clater") ($(us "$later"))" \
    "$prws" "$prp" "$ps" "$cratio" "$ratio" "$mratio$note"
  if [ "$n" -eq 10000 ]; then
    goal_line=$(awk -v walls="$owalls" -v rests="$orests" -v peak="$opeak" -v first="$cfirst" -v later="$clater" \
      -v wfirst="$first" -v wlater="$later" -v runs="$runs" \
      -v a="$(field "$ours" node1)" -v b="$(field "$ours" node2)" -v c="$(field "$ours" node3)" \
      -v unit="$(field "$ours" placement_unit)" 'BEGIN {
      split(walls, w, " "); split(rests, r, " ")
      hi = a; if (b > hi) hi = b; if (c > hi) hi = c
      lo = a; if (b < lo) lo = b; if (c < lo) lo = c
      printf "goal: the whole process to rest, median within 1.0 s and max within 1.3 s over %d runs: %s (wall %s / %s / %s s; in the process, processor time %s / %s / %s s)\n", runs, w[2] <= 1.0 && w[3] <= 1.3 ? "met" : "NOT met", w[1], w[2], w[3], r[1], r[2], r[3]
      printf "goal: peak memory within 100 MB: %s (%d MB at most, the whole process)\n", peak <= 100 ? "met" : "NOT met", peak
      printf "goal: first failure after rest within 2 ms: %s (%.0f us processor time, %.0f us wall)\n", first <= 2000 ? "met" : "NOT met", first, wfirst
      printf "goal: later failures within 1 ms: %s (%.0f us on average, processor time; %.0f us wall)\n", later <= 1000 ? "met" : "NOT met", later, wlater
      printf "goal: placement within one placement unit of even: %s (%d/%d/%d; a run of %d collocated resources is placed whole, so even holds to one run)\n", hi - lo <= unit ? "met" : "NOT met", a, b, c, unit
    }')
  fi
done
echo
echo "Each timed figure is min / median / max over $runs runs, the two sides run in turn; ratios are the"
echo "peer's median over ours. On a machine shared with other work the wall time also counts the waits"
echo "for a processor. ours: \"to rest, in proc.\" is the processor time inside the process (build plus"
echo "decisions plus the daemon's answers); \"process\" and \"peak\" are the whole process's (one that stops"
echo "at rest), as for the peer; the failures come from one more run that goes on after rest."
[ -n "$goal_line" ] && echo "$goal_line"
exit 0
