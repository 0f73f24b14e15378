#!/usr/bin/env bash
# The test resource manager on one node root: moxad as its subsystem
# controller, Quor.Pimdal in the node's subsystem list, started, shown and
# stopped with `moxa ctl`. BUILD names the build folder (default: build);
# it must hold moxad, moxa and Quor.Pimdald.
#   Pimdal/scripts/pimdal_smoke.sh            (from the top of the tree)
#   BUILD=build-x Pimdal/scripts/pimdal_smoke.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(realpath "${BUILD:-build}")
MOXAD=$BUILD/platform/moxad/moxad
MOXA=$BUILD/platform/cli/moxa
PIMDALD=$BUILD/Pimdal/Quor.Pimdald
for p in "$MOXAD" "$MOXA" "$PIMDALD"; do
  [ -x "$p" ] || { echo "missing $p (build it first)" >&2; exit 2; }
done

ROOT=$(mktemp -d /tmp/qn-pimdal-smoke.XXXXXX)
MOXAD_PID=
cleanup() {
  if [ -n "$MOXAD_PID" ]; then
    kill "$MOXAD_PID" 2>/dev/null || true
    wait "$MOXAD_PID" 2>/dev/null || true
  fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
export QN_ROOT=$ROOT
moxa() { "$MOXA" "$@"; }
step() { printf '\n== %s\n' "$*"; }

step "Node root $ROOT: catalogues, domain definition, subsystem list"
cmake --install "$BUILD" --prefix "$ROOT" >/dev/null
mkdir -p "$ROOT/var/qn/cfg"
printf 'version 1\ncluster smoke\nlocal 1\nnode 1 0x1001 n1 127.0.0.1\n' >"$ROOT/var/qn/cfg/domain"
printf 'Quor.Pimdal manual %s\n' "$PIMDALD" >"$ROOT/var/qn/cfg/subsystems"
cat "$ROOT/var/qn/cfg/domain" "$ROOT/var/qn/cfg/subsystems"

step "moxad, the subsystem controller"
"$MOXAD" >"$ROOT/moxad.out" 2>&1 &
MOXAD_PID=$!
for _ in $(seq 50); do [ -S "$ROOT/var/qn/run/moxad/control" ] && break; sleep 0.1; done

step "moxa ctl start / status: the test resource manager runs"
moxa ctl start Quor.Pimdal
sleep 1
moxa ctl status Quor.Pimdal

step "moxa ctl stop: it ends with exit code 0 and is not restarted"
moxa ctl stop Quor.Pimdal
sleep 0.5
moxa ctl status Quor.Pimdal --json
echo

step "Its trace: program start (0), class control point (13, 14), Tarn link (39), program end (1)"
grep -h "_PXD:[A-Za-z]* 1 \(0\|1\|13\|14\|39\) " "$ROOT"/var/qn/smoke/log/tn/Quor.Pimdal/trace* || true

step "What moxad logged"
cat "$ROOT/moxad.out"
