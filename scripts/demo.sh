#!/usr/bin/env bash
# What runs today, on one host: a peer domain of three nodes (three node
# roots, three moxads linked to each other), the test resource manager
# Quor.Pimdald on each, and simulated resources of its class Quor.Test driven
# with the administrator's command `moxa`. Everything it starts is stopped at
# the end, also on a failure or Ctrl-C.
#   BUILD=<build folder> (default build)
# moxad takes node membership from corosync. Where corosync is installed
# and this user may make namespaces, the demo runs in network and mount
# namespaces of its own with a private corosync; elsewhere every moxad is
# set to take membership from its peer links instead.
set -euo pipefail
cd "$(dirname "$0")/.."
COROSYNC=/usr/sbin/corosync
if [ "${QN_DEMO_PRIVATE_NS:-}" != 1 ] && [ -x "$COROSYNC" ] && command -v ip >/dev/null &&
  unshare --net --mount true 2>/dev/null; then
  QN_DEMO_PRIVATE_NS=1 exec unshare --net --mount --propagation private -- bash "$PWD/scripts/demo.sh" "$@"
fi
BUILD=$(realpath "${BUILD:-build}")
MOXA=$BUILD/platform/cli/moxa
MOXAD=$BUILD/platform/moxad/moxad
PIMDALD=$BUILD/Pimdal/Quor.Pimdald
MORVANED=$BUILD/daemon/program/Quor.Morvaned
for p in "$MOXA" "$MOXAD" "$PIMDALD"; do
  [ -x "$p" ] || { echo "demo: $p is missing (build first: make build)" >&2; exit 1; }
done

BASE=$(mktemp -d /tmp/qn-demo.XXXXXX)
NODES=(1 2 3)
COROSYNC_PID=
cleanup() {
  trap - EXIT INT TERM
  set +e
  for n in "${NODES[@]}"; do
    # A moxad that is not running (any more) answers with exit code 7.
    [ -f "$BASE/n$n/var/qn/cfg/domain" ] && QN_ROOT=$BASE/n$n "$MOXA" domain stop >/dev/null 2>&1
  done
  if [ -n "$COROSYNC_PID" ]; then
    kill "$COROSYNC_PID" 2>/dev/null
    wait "$COROSYNC_PID" 2>/dev/null
    umount /run 2>/dev/null
  fi
  rm -rf "$BASE"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

on() { local n=$1; shift; QN_ROOT=$BASE/n$n "$MOXA" "$@"; }
step() { printf '\n== %s\n' "$*"; }
START=$(date +%s.%N)
elapsed() { awk -v s="$START" -v e="$(date +%s.%N)" 'BEGIN { printf "%5.1fs", e - s }'; }

# The test resources as a table, by name, with the meaning of each OpState.
table() {
  on 1 rsrc ls -c Quor.Test Name NodeIDs OpState | awk '
    BEGIN { split("online offline failed stuck-online pending-online pending-offline", s, " ") }
    NR == 1 { printf "  %-8s %-8s %s\n", $1, $2, $3; next }
    { state = ($3 in s) ? s[$3] : "unknown"; printf "  %-8s %-8s %s %s\n", $1, $2, $3, "(" state ")" | "sort" }'
}
# Prints the table whenever it changes until every named resource shows
# `want` (an OpState number) or 20 seconds pass.
watch_until() {
  local want=$1; shift
  local last="" now deadline=$((SECONDS + 20))
  while :; do
    now=$(table)
    if [ "$now" != "$last" ]; then
      printf '  [t+%s]\n%s\n' "$(elapsed)" "$now"
      last=$now
    fi
    local done=1
    for name in "$@"; do
      grep -qE "^  $name +[^ ]+ +$want " <<<"$now" || done=0
    done
    [ $done = 1 ] && return 0
    [ $SECONDS -ge $deadline ] && { echo "demo: the states did not settle" >&2; return 1; }
    sleep 0.3
  done
}
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    ss -Htln "sport = :$p" 2>/dev/null | grep -q . || { echo $p; return; }
  done
}
# Defines a resource; the managers take a moment to come up, so a refusal
# is tried again for a few seconds before it counts.
define() {
  local tries=0 out
  until out=$(on 1 rsrc mk -c Quor.Test "$@" 2>&1); do
    tries=$((tries + 1))
    [ $tries -ge 40 ] && { echo "$out" >&2; return 1; }
    sleep 0.25
  done
  echo "  $out"
}

# A corosync of our own in this network namespace: one machine, which the
# three nodes' moxads share as members of the domain's node group.
start_corosync() {
  local dir=$BASE/corosync
  mkdir -p "$dir/run" "$dir/state"
  ip link set lo up
  mount --bind "$dir/run" /run
  cat >"$dir/corosync.conf" <<CONF
totem {
  version: 2
  cluster_name: demo
  transport: knet
  crypto_cipher: none
  crypto_hash: none
}
system {
  state_dir: $dir/state
}
logging {
  to_stderr: no
  to_syslog: no
  to_logfile: yes
  logfile: $dir/corosync.log
}
quorum {
  provider: corosync_votequorum
}
nodelist {
  node {
    name: node1
    nodeid: 1
    ring0_addr: 127.0.0.1
  }
}
CONF
  "$COROSYNC" -f -c "$dir/corosync.conf" >"$dir/corosync.out" 2>&1 &
  COROSYNC_PID=$!
  local deadline=$((SECONDS + 20))
  until corosync-quorumtool -s 2>/dev/null | grep -q "Quorate: *Yes"; do
    kill -0 "$COROSYNC_PID" 2>/dev/null || { cat "$dir/corosync.out" "$dir/corosync.log" >&2; return 1; }
    [ $SECONDS -ge $deadline ] && { echo "demo: corosync did not become ready" >&2; return 1; }
    sleep 0.2
  done
}

step "A peer domain of three nodes on this host, one root each under $BASE"
on 1 domain create demo n1=127.0.0.1:"$(free_port)" n2=127.0.0.1:"$(free_port)" \
  n3=127.0.0.1:"$(free_port)" --root-of n2="$BASE/n2" --root-of n3="$BASE/n3"
if [ "${QN_DEMO_PRIVATE_NS:-}" = 1 ]; then
  start_corosync
  echo "Node membership: the domain's node group on a private corosync (pid $COROSYNC_PID) in the"
  echo "demo's own network namespace."
else
  for n in "${NODES[@]}"; do printf 'membership peerlink\n' >"$BASE/n$n/var/qn/cfg/moxad.conf"; done
  echo "Node membership: the peer links between the moxads (no private corosync can run here)."
fi

step "Each node's subsystem list starts the test resource manager with moxad"
for n in "${NODES[@]}"; do
  printf 'Quor.Pimdal auto %s\n' "$PIMDALD" >"$BASE/n$n/var/qn/cfg/subsystems"
done
if [ -x "$MORVANED" ]; then
  for n in "${NODES[@]}"; do printf 'Quor.Morvane manual %s\n' "$MORVANED" >>"$BASE/n$n/var/qn/cfg/subsystems"; done
fi
cat "$BASE/n1/var/qn/cfg/subsystems"
for n in "${NODES[@]}"; do on "$n" domain start --moxad "$MOXAD"; done
on 1 domain status
on 1 rsrc ls -c Quor.PeerNode Name NodeIDs OpState

step "Three test resources: a floating one and one fixed on each of n2 and n3"
define Name=float1 ResourceType=1 TimeToStart=3 TimeToStop=2
define Name=fixed2 ResourceType=0 NodeIDs=n2 TimeToStart=2 TimeToStop=1 -n n2
define Name=fixed3 ResourceType=0 NodeIDs=n3 TimeToStart=4 TimeToStop=1 -n n3
table
if [ "${QN_DEMO_PRIVATE_NS:-}" = 1 ]; then
  echo "  (with group services the floating float1 is an aggregate, NodeIDs {}, with one"
  echo "   constituent on each node; the aggregate's OpState follows theirs)"
fi

step "Online, all three (TimeToStart 3, 2 and 4 seconds)"
START=$(date +%s.%N)
on 1 rsrc online -c Quor.Test -s "Name like '%'"
watch_until 1 float1 fixed2 fixed3

step "Offline float1 and fixed2 (TimeToStop 2 and 1 seconds)"
START=$(date +%s.%N)
on 1 rsrc offline -c Quor.Test -s 'Name=="float1"'
on 1 rsrc offline -c Quor.Test -s 'Name=="fixed2"'
watch_until 2 float1 fixed2

step "A forced failure: ForceOpState 3 on fixed3, then online is refused"
on 1 rsrc ch -c Quor.Test -s 'Name=="fixed3"' ForceOpState=3
watch_until 3 fixed3
set +e
on 1 rsrc online -c Quor.Test -s 'Name=="fixed3"'
echo "  (exit code $?: refused)"
set -e

step "Reset fixed3: offline at once, but still marked failed, so online is still refused"
on 1 rsrc reset -c Quor.Test -s 'Name=="fixed3"'
watch_until 2 fixed3
set +e
on 1 rsrc online -c Quor.Test -s 'Name=="fixed3"' 2>&1 | sed 's/^/  /'
set -e

step "ForceOpState 2 clears the failure; fixed3 comes online again"
on 1 rsrc ch -c Quor.Test -s 'Name=="fixed3"' ForceOpState=2
START=$(date +%s.%N)
on 1 rsrc online -c Quor.Test -s 'Name=="fixed3"'
watch_until 1 fixed3

step "Offline everything"
START=$(date +%s.%N)
on 1 rsrc offline -c Quor.Test -s "Name like '%'"
watch_until 2 float1 fixed2 fixed3

if [ -x "$MORVANED" ] && [ -n "$COROSYNC_PID" ]; then
  step "The recovery daemons form their peer group on corosync: the first to start is master"
  for n in "${NODES[@]}"; do on "$n" ctl start Quor.Morvane; done
  deadline=$((SECONDS + 30))
  until on 3 ctl status Quor.Morvane 2>/dev/null | grep -q "Joined Member Count  : 3"; do
    [ $SECONDS -ge $deadline ] && { echo "demo: the peer group did not form" >&2; exit 1; }
    sleep 0.3
  done
  for n in "${NODES[@]}"; do
    echo "  n$n: $(on "$n" ctl status Quor.Morvane | grep -E "Joined Member Count|Master Node Name" | tr -s ' ' | paste -sd ';')"
  done
  for n in "${NODES[@]}"; do on "$n" ctl stop Quor.Morvane >/dev/null || true; done
elif [ -x "$MORVANED" ]; then
  step "The recovery daemon needs group services; this host runs the demo without corosync, so it is left out"
fi

step "Stopping the three moxads"
for n in "${NODES[@]}"; do on "$n" domain stop; done
