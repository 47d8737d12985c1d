#!/usr/bin/env bash
# quarvel.exe under Wine: the help screen, and a run pointed at 127.0.0.1 in a network namespace
# with no interface up, which Windows' ping cannot reach: the run must end with the ping
# failure's exact report and exit status 1. The namespace needs root; without it that part is
# skipped.
#
#   quarvel_exe_test.sh QUARVEL_EXE WINDOWS_PING      (WINEPREFIX set)
#
# WINDOWS_PING is a ping.exe with Windows' exit statuses (tests/windows/windows_ping.cpp); it
# stands in for Wine's, which ends with status 0 when no reply came.
set -uo pipefail
exe=$(realpath "$1")
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
contains() { if [[ $2 == *"$3"* ]]; then echo "ok - $1"; else echo "FAIL - $1: no '$3' in: $2"; failed=1; fi; }
ping_exe=$(realpath "$2")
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

if [[ $(id -u) -ne 0 ]] || ! unshare --net true 2>/dev/null; then
  echo "skipped - the ping failure: network namespaces need root"
  exit "$failed"
fi
cat >"$scratch/quarvel.conf" <<'CONF'
boxHostnameOrIp=127.0.0.1
boxLogin=root
boxPassword=secret
vmsUser=admin
vmsPassword=secret2
CONF
# Wine's own services (winedevice, which sends ICMP) run beside its server: a server already
# running outside the namespace would ping from there. A prefix of hard links has a new
# identity, so the run starts a server of its own inside the namespace.
cp -al "$WINEPREFIX" "$scratch/prefix"
system32=$scratch/prefix/drive_c/windows/system32
rm -f "$system32/ping.exe" && cp "$ping_exe" "$system32/ping.exe"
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
