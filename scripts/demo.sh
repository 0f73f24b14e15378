#!/usr/bin/env bash
# What runs today, on one host: a node root with its domain definition, the
# node daemon moxad as subsystem controller, and a resource manager under it,
# driven with the administrator's command `moxa ctl`. The demo grows with the
# system; once the recovery daemon exists it starts a three-node domain and
# moves a group.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${BUILD:-build}")
ROOT=$(mktemp -d /tmp/qn-demo.XXXXXX)
MOXAD_PID=
cleanup() {
  [ -n "$MOXAD_PID" ] && kill "$MOXAD_PID" 2>/dev/null && wait "$MOXAD_PID" 2>/dev/null
  rm -rf "$ROOT"
}
trap cleanup EXIT
export QN_ROOT=$ROOT
moxa() { "$BUILD/platform/cli/moxa" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "Node root $ROOT: installed files, domain definition, subsystem list"
cmake --install "$BUILD" --prefix "$ROOT" >/dev/null
mkdir -p "$ROOT/var/qn/cfg"
printf 'version 1\ncluster demo\nlocal 1\nnode 1 0x1001 n1 127.0.0.1\n' >"$ROOT/var/qn/cfg/domain"
cat >"$ROOT/var/qn/cfg/subsystems" <<LIST
Quor.TestThing manual $BUILD/platform/moxad/moxad_test_rm
Quor.Morvane   manual $BUILD/daemon/Quor.Morvaned
LIST
cat "$ROOT/var/qn/cfg/domain" "$ROOT/var/qn/cfg/subsystems"

step "moxad, the subsystem controller"
"$BUILD/platform/moxad/moxad" >"$ROOT/moxad.out" 2>&1 &
MOXAD_PID=$!
for _ in $(seq 50); do [ -S "$ROOT/var/qn/run/moxad/control" ] && break; sleep 0.1; done

step "moxa ctl start / status"
moxa ctl start Quor.TestThing
sleep 0.5
moxa ctl status Quor.TestThing

step "moxa ctl dump (request 776) into a file"
moxa ctl dump Quor.TestThing "$ROOT/dump.txt"
cat "$ROOT/dump.txt"

step "moxa ctl stop: the manager ends with exit code 0 and is not restarted"
moxa ctl stop Quor.TestThing
moxa ctl status Quor.TestThing --json
echo

step "The recovery daemon under moxad: start, status, stop"
moxa ctl start Quor.Morvane
sleep 1
moxa ctl status Quor.Morvane
moxa ctl stop Quor.Morvane
echo "Its system-log records, as its trace shows them:"
grep -h "system log" "$ROOT"/var/qn/demo/log/tn/Quor.Morvane/trace* || true

step "What moxad logged"
cat "$ROOT/moxad.out"
