#!/usr/bin/env bash
# E2E test of the capacity search and the recording check on the simulated box, with the server
# stand-in and the real load tools: a search whose every count passes up to HIGH (growth, the
# confirmation, the sizing and the closing line); one that fails at LOW (the issue, status 1);
# one interrupted in its second step (status 130, nothing left behind); a HIGH beyond the box's
# RAM refused before the server is touched; and a recording paused for 3 s in the middle of a
# measurement, an issue with --verify-recording. Leaves the default server as bring-up made it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    qv_set_faults '{}'
    qv_restore_default_server
    rm -rf "$scratch"
}
trap cleanup EXIT

qv_default_server_ready

# new_run NAME [KEY=VALUE...]: a run directory for the search's load tests; sets RUN.
new_run() { qv_new_run "$scratch/$1" reportingPeriodSeconds=5 "${@:2}"; }

# steps: the "Capacity search step" lines of the last run's console, as "COUNT PHASE".
steps() {
    sed -nE 's/^Capacity search step #[0-9]+: ([0-9]+) cameras? \((growing|bisecting|confirming)\)\.$/\1 \2/p' \
        <<<"$QV_OUT" | paste -sd, -
}

# ---- Every count passes: 1 and 2 grow, 2 is confirmed, the top of the range is the answer.
new_run top
qv_run "$RUN" --find-capacity 1:2
expect_eq "top: status" 0 "$QV_STATUS"
expect_eq "top: the steps" "1 growing,2 growing,2 confirming" "$(steps)"
expect_eq "top: the closing line" "CAPACITY: 2 cameras (the highest count searched)" \
    "$(tail -1 <<<"$QV_OUT")"
expect_eq "top: the server was cleared between steps" 2 \
    "$(grep -c '^Clearing the server for the next step\.\.\.$' <<<"$QV_OUT")"
qv_expect_template "top: the search's end" "$QV_OUT" \
    "Capacity search finished after 3 load test(s).
Full test duration: <N> s."
qv_expect_template "top: the sizing" "$QV_OUT" \
    "Sizing, from load test #3 with 2 cameras:
    Archive write rate per camera: <N> Mbps (archiveBitratePerCameraMbps: 10 Mbps).
    Storage per camera per day: <N> GB.
    Box RAM per camera: <N> MB (ramPerCameraMegabytes: 40 MB).
    Box CPU per camera: <N>% (cpuUsageThreshold: 100%).
    Headroom: capacity 2 cameras; "
expect_not_contains "top: no SUCCESS verdict" "$QV_OUT" "SUCCESS: All tests finished."
qv_after_run "top"

# ---- LOW fails: the run ends as a plain run would, with that load test's issue.
new_run low cpuUsageThreshold=0.0 reportingPeriodSeconds=2
qv_run "$RUN" --find-capacity 2:4
expect_eq "low: status" 1 "$QV_STATUS"
expect_eq "low: one step" "2 growing" "$(steps)"
qv_expect_template "low: the issue" "$QV_OUT" "ISSUE: 1 issue(s) detected:
    CPU usage <N>% exceeds maximum (0%)."
expect_not_contains "low: no capacity line" "$QV_OUT" "CAPACITY:"
qv_after_run "low"

# ---- SIGINT in the second step: status 130, the tools stopped, the override removed.
new_run interrupted
qv_start "$RUN" --find-capacity 1:2 || fail "interrupted: quarvel starts"
if qv_wait_console "Capacity search step #2:" 300 && qv_wait_console "Started 2 virtual camera(s)." 60; then
    sleep 1
    kill -INT "$QV_PID"
else
    fail "interrupted: the search reaches its second step" "$(cat "$RUN/console.txt")"
fi
qv_finish
expect_eq "interrupted: status" 130 "$QV_STATUS"
expect_not_contains "interrupted: no capacity line" "$QV_OUT" "CAPACITY:"
qv_after_run "interrupted"

# ---- A HIGH beyond the box's RAM: refused before the server is stopped.
new_run too_high ramPerCameraMegabytes=100000
pid_before=$(box_exec cat "/run/$BOX_VMS_SERVICE.pid")
qv_run "$RUN" --find-capacity 1:5
expect_eq "too high: status" 1 "$QV_STATUS"
qv_expect_template "too high: the error" "$QV_OUT" \
    "ERROR: --find-capacity: the highest camera count, 5, is above what the box's free RAM allows: <N> camera(s) of ramPerCameraMegabytes 100000 MB."
expect_eq "too high: the server still runs, untouched" "$pid_before" \
    "$(box_exec cat "/run/$BOX_VMS_SERVICE.pid")"

# ---- Recording paused for 3 s while measuring: an issue with --verify-recording.
new_run paused reportingPeriodSeconds=5
qv_start "$RUN" --verify-recording || fail "paused: quarvel starts"
if qv_wait_console "All streams opened."; then
    sleep 10
    qv_set_faults '{"recordingPaused": true}'
    sleep 3
    qv_set_faults '{}'
else
    fail "paused: the run reaches the measurement"
fi
qv_finish
expect_eq "paused: status" 1 "$QV_STATUS"
# The archive stream that reads through the pause may also drop frames: that issue may come too.
issues=$(sed -n '/^ISSUE: [0-9]* issue(s) detected:$/,/^$/p' <<<"$QV_OUT" | sed '1d;$d')
if grep -qE '^    Recording of camera \S+ has 1 gap\(s\) longer than 1 s; the longest is [3-9]\.[0-9]{3} s\.$' <<<"$issues" &&
    ! grep -vqE '^    (Recording of camera |[0-9]+ frame-dropping situation\(s\) detected in archive streams\.$)' <<<"$issues"; then
    pass "paused: the gap of 3 s or more is an issue"
else
    fail "paused: the gap of 3 s or more is an issue" "$QV_OUT"
fi
qv_after_run "paused"

checks_summary
