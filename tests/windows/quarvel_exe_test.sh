#!/usr/bin/env bash
# quarvel.exe under Wine: the help screen; Ctrl+C in the middle of a run; and a run pointed at
# 127.0.0.1 in a network namespace with no interface up, which Windows' ping cannot reach: the
# run must end with the ping failure's exact report and exit status 1. The namespace needs root;
# without it that part is skipped.
#
#   quarvel_exe_test.sh QUARVEL_EXE WINDOWS_PING HANGING_PING      (WINEPREFIX set)
#
# WINDOWS_PING is a ping.exe with Windows' exit statuses (tests/windows/windows_ping.cpp); it
# stands in for Wine's, which ends with status 0 when no reply came. HANGING_PING waits 30 s
# (tests/windows/ctrl_c_probe.cpp), so that the run is held in its ping step.
set -uo pipefail
exe=$(realpath "$1")
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
contains() { if [[ $2 == *"$3"* ]]; then echo "ok - $1"; else echo "FAIL - $1: no '$3' in: $2"; failed=1; fi; }
ping_exe=$(realpath "$2")
hanging_exe=$(realpath "$3")
# Beside the prefix, on its file system: the prefix is copied as hard links below.
scratch=$(mktemp -d "$(dirname "$WINEPREFIX")/quarvel-exe-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export WINEDEBUG=-all

# Output goes to files, never into a pipe: Wine's background processes would keep a pipe open
# after the program ended. Wine's programs end their lines with CRLF; the comparisons are of
# the text.
wine "$exe" -h >"$scratch/help.txt" 2>&1 </dev/null
check "-h: exit status" "$?" 0
help=$(tr -d '\r' <"$scratch/help.txt")
# The program's name is the executable's file name, as the user started it.
check "-h: the usage line" "$(head -n 1 <<<"$help")" "Usage: quarvel.exe [OPTIONS]"
contains "-h: the options" "$help" "  -c,--config <filename>      Configuration file. [default: quarvel.conf]"
contains "-h: the results options" "$help" "--export-json"

# Runs of quarvel.exe use a prefix of their own, of hard links, whose ping.exe is replaced.
cp -al "$WINEPREFIX" "$scratch/prefix"
system32=$scratch/prefix/drive_c/windows/system32
use_ping() { rm -f "$system32/ping.exe" && cp "$1" "$system32/ping.exe"; }
cat >"$scratch/quarvel.conf" <<'CONF'
boxHostnameOrIp=127.0.0.1
boxLogin=root
boxPassword=secret
vmsUser=admin
vmsPassword=secret2
CONF

# The processes of the run's prefix whose command line names ping.exe.
pings_of_the_run() {
  local dir
  for dir in /proc/[0-9]*; do
    # A process may end while it is looked at.
    if [[ $({ tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null) == *ping.exe* ]] &&
      { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$scratch/prefix"; then
      echo "${dir#/proc/}"
    fi
  done
}

# Ctrl+C while the run waits on a child (the hanging ping): the run unwinds at once, reports no
# error, ends with 130, and the child ends with it (its job is terminated).
use_ping "$hanging_exe"
(cd "$scratch" && WINEPREFIX=$scratch/prefix WINEDLLOVERRIDES=ping.exe=n \
  exec wine "$exe" -l ctrl-c.log >ctrl-c.txt 2>&1 </dev/null) &
run=$!
for _ in $(seq 300); do
  [[ -n $(pings_of_the_run) ]] && break
  sleep 0.1
done
if [[ -z $(pings_of_the_run) ]]; then
  echo "FAIL - Ctrl+C: the run never reached its ping"; failed=1; kill -KILL "$run" 2>/dev/null
fi
started=$(date +%s%N)
kill -INT "$run"
wait "$run"
check "Ctrl+C: exit status" "$?" 130
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
# The ping waits 30 s; ending within a few seconds shows the interruption ended the wait.
if ((elapsed_ms < 10000)); then echo "ok - Ctrl+C: the run ended in ${elapsed_ms} ms"; else
  echo "FAIL - Ctrl+C: the run ended only after ${elapsed_ms} ms"; failed=1; fi
for _ in $(seq 50); do
  [[ -z $(pings_of_the_run) ]] && break
  sleep 0.1
done
check "Ctrl+C: the ping ended with the run" "$(pings_of_the_run)" ""
output=$(tr -d '\r' <"$scratch/ctrl-c.txt")
contains "Ctrl+C: the run had started" "$output" "Quarvel (version: development) started; logging to 'ctrl-c.log'."
if [[ $output == *ERROR* ]]; then echo "FAIL - Ctrl+C: an error was reported: $output"; failed=1; fi
WINEPREFIX=$scratch/prefix wineserver -k </dev/null >/dev/null 2>&1

if [[ $(id -u) -ne 0 ]] || ! unshare --net true 2>/dev/null; then
  echo "skipped - the ping failure: network namespaces need root"
  exit "$failed"
fi
# Wine's own services (winedevice, which sends ICMP) run beside its server: a server already
# running outside the namespace would ping from there. The prefix of hard links has a new
# identity, so the run starts a server of its own inside the namespace.
use_ping "$ping_exe"
(cd "$scratch" && WINEPREFIX=$scratch/prefix WINEDLLOVERRIDES=ping.exe=n unshare --net bash -c \
  'wine "$0" -l q.log >console.txt 2>&1 </dev/null; status=$?; wineserver -k </dev/null >/dev/null 2>&1; exit $status' "$exe")
check "ping failure: exit status" "$?" 1
output=$(tr -d '\r' <"$scratch/console.txt")
contains "ping failure: the banner" "$output" "Quarvel (version: development) started; logging to 'q.log'."
contains "ping failure: the password is masked" "$output" "    boxPassword='********'"
contains "ping failure: the report" "$output" "
ERROR: The box is not accessible via ping (ICMP). Check if the box is powered on and connected to the network; check config option boxHostnameOrIp.

NOTE: Technical details may be available in 'q.log'."
log=$(tr -d '\r' <"$scratch/q.log" 2>/dev/null)
contains "ping failure: the log has it" "$log" "The box is not accessible via ping (ICMP)."
if [[ $output == *secret* || $log == *secret* ]]; then echo "FAIL - a password was shown"; failed=1; fi
exit "$failed"
