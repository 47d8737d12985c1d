#!/usr/bin/env bash
# Ctrl+C reaches a Windows program under Wine as SIGINT to its process, which Wine turns into a
# console control event. The probe (ctrl_c_probe.exe) must leave its wait at once, run its
# clean-up and end with status 130 (or the status given: a tool's loop ends with 0).
# Usage: ctrl_c_test.sh PROBE_EXE [STATUS] (WINEPREFIX set).
set -uo pipefail
probe=$1
expected_status=${2:-130}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
WINEDEBUG=-all wine "$probe" >"$out" 2>/dev/null </dev/null &
pid=$!
for _ in $(seq 300); do
  grep -q 'probe waiting' "$out" && break
  sleep 0.1
done
if ! grep -q 'probe waiting' "$out"; then
  echo "FAIL: the probe did not start waiting"; kill -KILL "$pid" 2>/dev/null; exit 1
fi
started=$(date +%s%N)
kill -INT "$pid"
wait "$pid"
status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
output=$(tr -d '\r' <"$out")
failed=0
check() { if [[ $2 == "$3" ]]; then echo "ok - $1"; else echo "FAIL - $1: expected '$3', got '$2'"; failed=1; fi; }
check "exit status after Ctrl+C" "$status" "$expected_status"
check "clean-up ran" "$(grep -c 'probe clean-up ran' <<<"$output")" 1
check "the sleep did not end by itself" "$(grep -c 'probe sleep ended' <<<"$output")" 0
# The sleep is 30 s; leaving it within a few seconds shows the event ended the wait.
if ((elapsed_ms < 10000)); then echo "ok - left the wait in ${elapsed_ms} ms"; else
  echo "FAIL - left the wait only after ${elapsed_ms} ms"; failed=1; fi
exit "$failed"
