#!/usr/bin/env bash
# tests/e2e/lib/box_cpu_load.sh start|stop|status BOX [N]: loads the CPUs of the simulated box.
#
#   start BOX [N]   starts N busy loops inside the box (default: one per CPU the box sees), in the
#                   background, each at full speed; their pids (as the box sees them) go to
#                   /run/quarvel-cpu-load.pids in the box
#   stop BOX        ends the busy loops of that file and removes it; nothing else is touched
#   status BOX      prints the pids of the busy loops still running (exit status 1: none)
#
# The loops live in the box's pid namespace: they never outlive the box (testbed/box/down ends
# them with everything else), but a test must still call stop when it ends (a trap on EXIT), since
# other tests share the box. The box shares the machine's CPUs: a load test of 2 CPUs slows the
# whole machine, so keep it short.
set -euo pipefail

usage() {
  echo "usage: box_cpu_load.sh start BOX [N] | stop BOX | status BOX" >&2
  exit 2
}
[[ $# -ge 2 ]] || usage
command=$1
box=$2
count=${3:-}
[[ -z $count || $count =~ ^[1-9][0-9]{0,2}$ ]] || usage
testbed=${QUARVEL_TESTBED_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../testbed/box" && pwd)}

# In the box: a pid of the file counts only while it is still one of our loops (a pid may be
# reused), told by its command line.
box_script='
pidfile=/run/quarvel-cpu-load.pids
ours() { tr "\0" " " <"/proc/$1/cmdline" 2>/dev/null | grep -q "quarvel-cpu-load"; }
case $1 in
  start)
    n=${2:-$(nproc)}
    for _ in $(seq "$n"); do
      sh -c "while :; do :; done" quarvel-cpu-load </dev/null >/dev/null 2>&1 &
      echo "$!" >>"$pidfile"
    done ;;
  stop)
    [ -e "$pidfile" ] || exit 0
    for p in $(cat "$pidfile"); do ours "$p" && kill "$p"; done
    rm -f "$pidfile" ;;
  status)
    found=1
    [ -e "$pidfile" ] || exit 1
    for p in $(cat "$pidfile"); do ours "$p" && echo "$p" && found=0; done
    exit $found ;;
esac'

case $command in
  start | stop | status) ;;
  *) usage ;;
esac
exec "$testbed/exec" "$box" -- sh -c "$box_script" box_cpu_load "$command" $count
