#!/usr/bin/env bash
# The rules engine against an open-source HA scheduler on the same machine and
# the same shape, in one run, each side a process of its own.
#
#   bash bench/peer/run_peer.sh [BUILD_DIR]      (default: build)
#
# The shape (cluster_mirror.h; peer_cib.awk for the peer): N resources in
# groups of five whose members start one after another, the groups chained in
# runs of five by order and collocation, three nodes, nothing bound or running
# beforehand, so each side places every resource itself.
#
# For each size:
# - ours: `bench_wexae_decide --fair N` (BUILD_DIR/bench/wexae_decide): the
#   model build, then every decision until the cluster is at rest, the
#   daemon's answers included; then single failures after rest, the first
#   apart from the later ones. Its own figures, and the wall time and peak
#   resident memory of a whole process that stops at rest
#   (`--fair N --rest`), as /usr/bin/time reports them.
# - the peer: `crm_simulate -R -x` (its decision alone, the transition
#   computed but not run), timed the same way; `crm_simulate -S -x` (decide,
#   then simulate every action) only where it finishes within the limit.
# Then one table, the ratios of whole-process wall time and peak memory, and
# the goals at 10,000 as met or not.
#
# The peer comes from Debian's pacemaker-cli-utils. It is installed here, for
# this benchmark only, when crm_simulate is missing (apt-get, as root); when it
# cannot be installed the peer columns are left empty with a message.
#
# Environment:
#   QN_PEER_SIZES    resource counts to compare (default "1000 5000 10000";
#                    multiples of 25)
#   QN_PEER_TIMEOUT  seconds one peer run may take (default 300). A run cut
#                    off there is reported as "> limit", a lower bound.
#   QN_PEER_SIMULATE 1 to try `crm_simulate -S` as well (default 0: at these
#                    sizes it does not finish within any sensible limit)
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
limit=${QN_PEER_TIMEOUT:-300}
simulate=${QN_PEER_SIMULATE:-0}
bench="$build/bench/wexae_decide/bench_wexae_decide"
package=pacemaker-cli-utils
timer=/usr/bin/time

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

# measured OUT TIMES CMD...: runs CMD as a process of its own under the time
# limit, its output in OUT; TIMES gets "wall-seconds peak-kilobytes". Answers
# "ok", "timeout" or "failed".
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
if [ -z "$crm" ] && install_peer; then
  crm=$(find_peer)
  [ -z "$crm" ] && echo "== peer: SKIPPED: $package is installed but crm_simulate is not there"
fi
if [ -n "$crm" ]; then
  # The simulation keeps its working copy in a shadow file; a run cut off at
  # the time limit would leave it in the system's own folder.
  mkdir -p "$work/shadow"
  export CIB_shadow_dir="$work/shadow"
  echo "== peer: $crm ($("$crm" --version 2>/dev/null | head -n 1)), at most ${limit} s a run"
fi
echo "== ours: $bench --fair N --rest (timed as a process), then $bench --fair N (its own figures and the failures)"
if [ -n "$crm" ]; then
  echo "== peer: awk -v resources=N -f $here/peer_cib.awk > cib-N.xml; $crm -R -x cib-N.xml (timed as a process)"
  [ "$simulate" = 1 ] && echo "== peer: $crm -S -x cib-N.xml (decide, then simulate every action)"
fi
echo

row() { printf '%-9s| %-17s %-17s %-5s %-5s %-15s %-17s %-17s | %-17s %-5s %-10s | %-8s %-8s %s\n' "$@"; }
row "" "ours: to rest" "process" "peak" "dec." "placement" "first failure" "later failures" "peer -R: process" "peak" "peer -S" "ratio" "ratio" "memory"
row resources "cpu (wall)" "cpu (wall)" "MB" "" "node1/2/3" "cpu (wall)" "cpu (wall)" "cpu (wall)" "MB" "wall" "cpu" "wall" "ratio"
goal_line=""
for n in $sizes; do
  ours="$work/ours-$n.txt"
  # The measured process stops at rest; a second run adds the failures.
  status=$(measured "$work/ours-rest-$n.txt" "$work/ours-$n.time" "$bench" --fair "$n" --rest)
  [ "$status" = ok ] && status=$(measured "$ours" "$work/ours-all-$n.time" "$bench" --fair "$n")
  if [ "$status" != ok ]; then
    echo "run_peer: $bench --fair $n: $status" >&2
    exit 1
  fi
  rest=$(field "$ours" rest_s)
  crest=$(field "$ours" cpu_rest_s)
  owall=$(wall "$work/ours-$n.time")
  ocpu=$(cpu "$work/ours-$n.time")
  opeak=$(peak "$work/ours-$n.time")
  placement="$(field "$ours" node1)/$(field "$ours" node2)/$(field "$ours" node3)"
  first=$(field "$ours" first_failure_us)
  later=$(field "$ours" later_failure_us)
  cfirst=$(field "$ours" cpu_first_failure_us)
  clater=$(field "$ours" cpu_later_failure_us)
  prw="-"; prws="-"; prp="-"; ps="-"; ratio="-"; cratio="-"; mratio="-"; note=""
  if [ -n "$crm" ]; then
    cib="$work/cib-$n.xml"
    if awk -v resources="$n" -f "$here/peer_cib.awk" > "$cib"; then
      st=$(measured "$work/peer-R-$n.txt" "$work/peer-R-$n.time" "$crm" -R -x "$cib")
      case "$st" in
        ok) prw=$(wall "$work/peer-R-$n.time"); prc=$(cpu "$work/peer-R-$n.time"); prws="$prc s ($prw s)"
            prp=$(peak "$work/peer-R-$n.time")
            cratio=$(awk -v p="$prc" -v o="$ocpu" 'BEGIN { if (o > 0) printf "%.0f x", p / o; else print "-" }')
            planned=$(grep -c '^ *\* Start ' "$work/peer-R-$n.txt")
            [ "$planned" -ne "$n" ] && note="$note (peer -R planned $planned of $n starts)"
            ratio=$(awk -v p="$prw" -v o="$owall" 'BEGIN { if (o > 0) printf "%.0f x", p / o; else print "-" }')
            mratio=$(awk -v p="$prp" -v o="$opeak" 'BEGIN { if (o > 0) printf "%.1f x", p / o; else print "-" }') ;;
        timeout) prws="> ${limit} s"; ratio=$(awk -v p="$limit" -v o="$owall" 'BEGIN { printf "> %.0f x", p / o }') ;;
        *) prws=failed; note="$note (peer -R: $(tail -n 1 "$work/peer-R-$n.txt"))" ;;
      esac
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
    else
      note="$note (no peer configuration)"
    fi
  fi
  us() { show "$(awk -v u="$1" 'BEGIN { print u / 1e6 }')"; }
  row "$n" "$(show "$crest") ($(show "$rest"))" "$ocpu s ($owall s)" "$opeak" "$(field "$ours" decisions)" "$placement" \
    "$(us "$cfirst") ($(us "$first"))" "$(us "$clater") ($(us "$later"))" \
    "$prws" "$prp" "$ps" "$cratio" "$ratio" "$mratio$note"
  if [ "$n" -eq 10000 ]; then
    goal_line=$(awk -v rest="$crest" -v wrest="$rest" -v peak="$opeak" -v first="$cfirst" -v later="$clater" \
      -v wfirst="$first" -v wlater="$later" \
      -v a="$(field "$ours" node1)" -v b="$(field "$ours" node2)" -v c="$(field "$ours" node3)" \
      -v unit="$(field "$ours" placement_unit)" 'BEGIN {
      hi = a; if (b > hi) hi = b; if (c > hi) hi = c
      lo = a; if (b < lo) lo = b; if (c < lo) lo = c
      printf "goal: model build plus every decision until rest within 1 s: %s (%.3f s processor time, %.3f s wall)\n", rest <= 1 ? "met" : "NOT met", rest, wrest
      printf "goal: peak memory within 150 MB: %s (%d MB, the whole process)\n", peak <= 150 ? "met" : "NOT met", peak
      printf "goal: first failure after rest within 2 ms: %s (%.0f us processor time, %.0f us wall)\n", first <= 2000 ? "met" : "NOT met", first, wfirst
      printf "goal: later failures within 1 ms: %s (%.0f us on average, processor time; %.0f us wall)\n", later <= 1000 ? "met" : "NOT met", later, wlater
      printf "goal: placement within one placement unit of even: %s (%d/%d/%d; a run of %d collocated resources is placed whole, so even holds to one run)\n", hi - lo <= unit ? "met" : "NOT met", a, b, c, unit
    }')
  fi
done
echo
echo "Times are processor time (user and system) with the wall time in brackets: on a machine shared"
echo "with other work the wall time also counts the waits for a processor. Ratios are the peer's over ours."
echo "ours: \"to rest\" is measured inside the process (build plus decisions plus the daemon's answers);"
echo "      \"process wall\" and \"peak\" are the whole process's (one that stops at rest), as for the peer;"
echo "      the failures come from a second run that goes on after rest."
[ -n "$goal_line" ] && echo "$goal_line"
exit 0
