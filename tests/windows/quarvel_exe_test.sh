#!/usr/bin/env bash
# quarvel.exe under Wine: the help screen, and a run pointed at 127.0.0.1 in a network namespace
# with no interface up, which Windows' ping cannot reach: the run must end with the ping
# failure's exact report and exit status 1. Usage: quarvel_exe_test.sh QUARVEL_EXE (WINEPREFIX
# set; the namespace needs root, and without it that part is skipped).
set -uo pipefail
exe=$1
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
contains() { if [[ $2 == *"$3"* ]]; then echo "ok - $1"; else echo "FAIL - $1: no '$3' in: $2"; failed=1; fi; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export WINEDEBUG=-all

# Wine's programs end their lines with CRLF; the comparisons are of the text.
help=$(wine "$exe" -h </dev/null 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")
check "-h: exit status" "$?" 0
check "-h: the usage line" "$(head -n 1 <<<"$help")" "Usage: quarvel [OPTIONS]"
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
output=$(cd "$scratch" && unshare --net wine "$exe" -l q.log </dev/null 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")
check "ping failure: exit status" "$?" 1
contains "ping failure: the banner" "$output" "Quarvel (version: development) started; logging to 'q.log'."
contains "ping failure: the password is masked" "$output" "    boxPassword='********'"
contains "ping failure: the report" "$output" "
ERROR: The box is not accessible via ping (ICMP). Check if the box is powered on and connected to the network; check config option boxHostnameOrIp.

NOTE: Technical details may be available in 'q.log'."
log=$(tr -d '\r' <"$scratch/q.log" 2>/dev/null)
contains "ping failure: the log has it" "$log" "The box is not accessible via ping (ICMP)."
if [[ $output == *secret* || $log == *secret* ]]; then echo "FAIL - a password was shown"; failed=1; fi
exit "$failed"
