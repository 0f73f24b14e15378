#!/usr/bin/env bash
# What runs today, on one host: a peer domain of three nodes (three node
# roots, three moxads), the test resource manager Quor.Pimdald on each and,
# where a private corosync can run, the recovery daemons Quor.Morvaned that
# automate a group of simulated resources of class Quor.Test: the group is
# defined with `moxa`, brought online by a request through the rules engine
# (B before A, which depends on it), moved when A fails on its node, and
# failed over when the node it runs on stops. With the recovery daemons, the
# event-server publisher (its plug-in and the program VEKPublisher) sends
# their events to the event-server stand-in qn-eventd, and the demo ends
# with the events that reached it. Every step shows the states
# (`moxa rsrc ls`) as they change and the time it took. Everything it
# starts is stopped at the end, also on a failure or Ctrl-C.
#   BUILD=<build folder> (default build)
# moxad takes node membership from corosync. Where corosync is installed
# and this user may make namespaces, the demo runs in network and mount
# namespaces of its own with a private corosync; elsewhere every moxad is
# set to take membership from its peer links instead, the recovery daemons
# (which need group services) are left out, and the demo drives the test
# resources by hand.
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
DECKS=$BUILD/platform/brinel/decks
EVENTD=$BUILD/platform/eventd/qn-eventd
VEKPUBLISHER=$BUILD/event/vekpublisher/VEKPublisher
VEKPLUGIN=$BUILD/event/publisher/vek/libVEKPublisher.so
for p in "$MOXA" "$MOXAD" "$PIMDALD"; do
  [ -x "$p" ] || { echo "demo: $p is missing (build first: make build)" >&2; exit 1; }
done

BASE=$(mktemp -d /tmp/qn-demo.XXXXXX)
NODES=(1 2 3)
COROSYNC_PID=
EVENTD_PID=
cleanup() {
  trap - EXIT INT TERM
  set +e
  if [ -n "$EVENTD_PID" ]; then
    kill "$EVENTD_PID" 2>/dev/null
    wait "$EVENTD_PID" 2>/dev/null
  fi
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

# The test resources as a table, by name, each OpState with its name
# beside it as moxa shows it ("1 (online)").
table() {
  on 1 rsrc ls -c Quor.Test Name NodeIDs OpState | awk '
    NR == 1 { printf "  %-8s %-8s %s\n", $1, $2, $3; next }
    { state = $3; for (i = 4; i <= NF; ++i) state = state " " $i; printf "  %-8s %-8s %s\n", $1, $2, state | "sort" }'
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

# ---- the automation story (recovery daemons on a private corosync) ----

# The test resources and the group as node $1 lists them, with the meaning
# of each state ("1 (online)"); refusals of rows of a node that is gone are
# left out.
story_table() {
  local n=$1
  on "$n" rsrc ls -c Quor.Test Name NodeIDs OpState 2>/dev/null | awk '
    NR == 1 { printf "  %-6s %-8s %s\n", $1, $2, $3; next }
    { state = $3; for (i = 4; i <= NF; ++i) state = state " " $i; printf "  %-6s %-8s %s\n", $1, $2, state | "sort" }' || true
  # (before it is defined, no group matches: nothing is shown)
  on "$n" rsrc ls -c Quor.ResourceGroup -s 'Name=="app"' Name OpState 2>/dev/null | awk '
    NR > 1 { state = $2; for (i = 3; i <= NF; ++i) state = state " " $i; printf "  group %-6s  OpState %s\n", $1, state }' || true
}
# The node (n1, n2, n3) where A and B are both online, except $2, as node
# $1 lists them; empty when there is none.
story_host() {
  local n=$1 away=${2:-none}
  on "$n" rsrc ls -c Quor.Test Name NodeIDs OpState 2>/dev/null | awk -v away="{$away}" '
    $2 != "{}" && $2 != away && $3 == 1 { on[$1 " " $2] = 1 }
    END { for (k in on) { split(k, f, " "); if (f[1] == "A" && on["B " f[2]]) { gsub(/[{}]/, "", f[2]); print f[2]; exit } } }' || true
}
# Prints the table whenever it changes until A and B run together on a
# node other than $2 (listed by node $1), or 60 seconds pass; sets HOST.
story_watch() {
  local n=$1 away=${2:-none} last="" now deadline=$((SECONDS + 60))
  HOST=
  while :; do
    now=$(story_table "$n")
    if [ "$now" != "$last" ]; then
      printf '  [t+%s]\n%s\n' "$(elapsed)" "$now"
      last=$now
    fi
    HOST=$(story_host "$n" "$away")
    if [ -n "$HOST" ] && grep -q "group app .*OpState 1 " <<<"$now"; then return 0; fi
    [ $SECONDS -ge $deadline ] && { echo "demo: the group did not come online" >&2; return 1; }
    sleep 0.3
  done
}
# `moxa rsrc mk` on node $1, tried again while the daemons come up.
story_mk() {
  local n=$1 tries=0 out
  shift
  until out=$(on "$n" rsrc mk "$@" 2>&1); do
    tries=$((tries + 1))
    [ $tries -ge 80 ] && { echo "$out" >&2; return 1; }
    sleep 0.25
  done
  echo "  $out" >&2
  awk '{ print $(NF-5), $(NF-4), $(NF-3), $(NF-2), $(NF-1), $NF }' <<<"$out"
}

# The event-server stand-in and, on every node, the event-server publisher
# in the publisher configuration: its plug-in library (which the daemon
# loads only when root owns it), the program VEKPublisher it starts, and the
# plug-in configuration naming the server. Sets EVENTS (empty: not set up).
EVENTS=
setup_event_server() {
  [ -x "$EVENTD" ] && [ -x "$VEKPUBLISHER" ] && [ -f "$VEKPLUGIN" ] && [ "$(id -u)" = 0 ] || return 0
  local port
  port=$(free_port)
  "$EVENTD" --host 127.0.0.1 --port "$port" --events "$BASE/events.txt" >"$BASE/qn-eventd.out" 2>&1 &
  EVENTD_PID=$!
  local deadline=$((SECONDS + 10))
  until grep -q "listening" "$BASE/qn-eventd.out" 2>/dev/null; do
    kill -0 "$EVENTD_PID" 2>/dev/null && [ $SECONDS -lt $deadline ] || { cat "$BASE/qn-eventd.out" >&2; return 1; }
    sleep 0.1
  done
  for n in "${NODES[@]}"; do
    local root=$BASE/n$n
    mkdir -p "$root/etc/Sarvo/vek" "$root/usr/sbin/moxa/lib" "$root/usr/sbin/moxa/bin" "$root/var/qn/vek"
    install -m 0755 "$VEKPLUGIN" "$root/usr/sbin/moxa/lib/libVEKPublisher.so"
    ln -sf "$VEKPUBLISHER" "$root/usr/sbin/moxa/bin/VEKPublisher"
    printf 'Publisher=VEK\nLibraryPath=/usr/sbin/moxa/lib/libVEKPublisher.so\nConfigPath=/etc/Sarvo/vek/VEKPublisher.conf\n' \
      >"$root/etc/Sarvo/vek/zalPublisher.conf"
    printf 'ServerLocation=127.0.0.1\nServerPort=%s\nBufferEvents=YES\nBufEvtPath=/var/qn/vek/cache\nRetryInterval=2\n' \
      "$port" >"$root/etc/Sarvo/vek/VEKPublisher.conf"
  done
  EVENTS=$BASE/events.txt
  echo "Event server: qn-eventd on 127.0.0.1 port $port (pid $EVENTD_PID); each node's publisher"
  echo "configuration names the event-server publisher VEK."
}

# The events that reached the event server as an administrator reads them:
# time, severity and message, for the group and its floating members (the
# many "detected a status change" events left out; qn-eventd's events file
# holds every event whole).
show_events() {
  [ -n "$EVENTS" ] || return 0
  step "What reached the event server (qn-eventd, $(wc -l <"$EVENTS") events), for the group and its members:"
  sed -nE "s/.*;severity=([A-Z]+);msg='(([^']|'')*)';.*;ax_resource_name='([^']*)';.*;date='[A-Za-z]+ [A-Za-z]+ +[0-9]+ ([0-9:]+) [0-9]+'.*/\5 \1 \4 \2/p" \
    "$EVENTS" | awk '$3 ~ /^(Quor.ResourceGroup:app|Quor.Test:[AB])$/ && $4 != "2621-759" {
      $3 = ""; sub(/ in domain "[^"]*"\..*/, ""); gsub(/\047\047/, "\047"); sub(/  +/, " "); printf "  %s\n", $0 }'
}

automation_story() {
  step "The recovery daemons form their peer group on corosync: the first to start is master"
  for n in "${NODES[@]}"; do
    on "$n" ctl start Quor.Morvane >/dev/null
    local deadline=$((SECONDS + 30))
    until on "$n" ctl status Quor.Morvane 2>/dev/null | grep -q "Joined Member Count  : $n"; do
      [ $SECONDS -ge $deadline ] && { echo "demo: the peer group did not form" >&2; return 1; }
      sleep 0.3
    done
  done
  deadline=$((SECONDS + 30))
  until on 1 ctl status Quor.Morvane 2>/dev/null | grep -q "In Config State      : TRUE"; do
    [ $SECONDS -ge $deadline ] && { echo "demo: the master did not load its configuration" >&2; return 1; }
    sleep 0.3
  done
  for n in "${NODES[@]}"; do
    echo "  n$n: $(on "$n" ctl status Quor.Morvane | grep -E "Joined Member Count|Master Node Name" | tr -s ' ' | paste -sd ';')"
  done
  if [ -n "$EVENTS" ]; then
    echo "  moxa rsrc ch -c Quor.ZENORControl EnablePublisher=VEK"
    on 1 rsrc ch -c Quor.ZENORControl EnablePublisher=VEK | sed 's/^/  /'
  fi

  step "Two floating test resources, B (TimeToStart 2 s) and A (1 s), each with a constituent on every node"
  local b a
  b=$(story_mk 1 -c Quor.Test Name=B ResourceType=1 TimeToStart=2 TimeToStop=1)
  a=$(story_mk 1 -c Quor.Test Name=A ResourceType=1 TimeToStart=1 TimeToStop=1)
  story_table 1

  step "The group app, with A and B as managed resources and A DependsOn B, defined on n2 (a non-master)"
  echo "  moxa rsrc mk -c Quor.ResourceGroup Name=app"
  story_mk 2 -c Quor.ResourceGroup Name=app >/dev/null
  echo "  moxa rsrc mk -c Quor.ManagedResource ManagedResource=<B> MemberOf=app"
  story_mk 2 -c Quor.ManagedResource "ManagedResource=$b" MemberOf=app >/dev/null
  echo "  moxa rsrc mk -c Quor.ManagedResource ManagedResource=<A> MemberOf=app"
  story_mk 2 -c Quor.ManagedResource "ManagedResource=$a" MemberOf=app >/dev/null
  echo "  moxa rsrc mk -c Quor.ManagedRelationship Name=AonB Source=<A> Target={<B>} Relationship=7 (DependsOn)"
  story_mk 2 -c Quor.ManagedRelationship Name=AonB "Source=$a" "Target={$b}" Relationship=7 >/dev/null
  on 2 rsrc ls -c Quor.ManagedRelationship Name Source Target Relationship Conditional 2>/dev/null | sed 's/^/  /' || true

  step "An online request on the group: the engine starts B, then A beside it"
  START=$(date +%s.%N)
  on 2 action -c Quor.ResourceGroup -s 'Name=="app"' SubmitRequest Priority:uint32=0 Action:uint32=0 \
    Source:text=Operator 'Nodes:uint64[]={}' UserID:text=root Comments:text=demo | sed 's/^/  /'
  story_watch 1 || return 1
  local first=$HOST
  echo "  online on $first after $(elapsed)"

  step "A fails on $first (ForceOpState 3 on its constituent there): the group moves, B before A again"
  local failed
  failed=$(on 1 rsrc ls -c Quor.Test -s 'Name=="A"' NodeIDs ResourceHandle | awk -v n="{$first}" '$1 == n { $1 = ""; sub(/^ /, ""); print }')
  START=$(date +%s.%N)
  on 1 rsrc ch -c Quor.Test -s "ResourceHandle==\"$failed\"" ForceOpState=3 | sed 's/^/  /'
  story_watch 1 "$first" || return 1
  local second=$HOST
  echo "  moved from $first to $second after $(elapsed)"

  local stopped=${second#n} watcher=1
  [ "$stopped" = 1 ] && watcher=$([ "${first#n}" = 2 ] && echo 3 || echo 2)
  step "The node $second stops (its moxad, with its managers and its daemon): the group fails over"
  START=$(date +%s.%N)
  on "$stopped" domain stop | sed 's/^/  /'
  story_watch "$watcher" "$second" || return 1
  echo "  failed over from $second to $HOST after $(elapsed) (A stays failed on $first)"
  if [ -n "$EVENTS" ]; then
    # The publisher sends as it goes; the last events leave within moments.
    sleep 2
    show_events
  fi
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
  for n in "${NODES[@]}"; do
    printf 'Quor.Morvane manual %s\n' "$MORVANED" >>"$BASE/n$n/var/qn/cfg/subsystems"
    # The rules engine's logic decks, where the daemon reads them.
    mkdir -p "$BASE/n$n/usr/sbin/moxa/bin"
    cp "$DECKS"/ZENOR_LOGIC.QXT "$DECKS"/ZENOR_LOGIC_R3.QXT "$BASE/n$n/usr/sbin/moxa/bin/"
  done
fi
cat "$BASE/n1/var/qn/cfg/subsystems"
for n in "${NODES[@]}"; do on "$n" domain start --moxad "$MOXAD"; done
on 1 domain status
on 1 rsrc ls -c Quor.PeerNode Name NodeIDs OpState

if [ -x "$MORVANED" ] && [ -n "$COROSYNC_PID" ]; then
  setup_event_server
  automation_story
  step "Stopping the moxads"
  for n in "${NODES[@]}"; do on "$n" domain stop >/dev/null 2>&1 || true; done
  exit 0
fi
if [ -x "$MORVANED" ]; then
  echo
  echo "(The recovery daemons need group services; this host runs the demo without corosync, so they"
  echo " are left out and the test resources are driven by hand.)"
fi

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

step "Stopping the three moxads"
for n in "${NODES[@]}"; do on "$n" domain stop; done
