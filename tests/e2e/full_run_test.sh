#!/usr/bin/env bash
# E2E test of complete quarvel runs on the simulated box, with the server stand-in and the real load
# tools: a successful run of two load tests (progress lines, statistics, the clock comparison, the
# verdict, the log's closing entry, no frame drop and a worst lag under a second); each threshold
# exceeded (box CPU; stream lag, from a server stopped for 2 s; storage failures, swap) reported as
# an issue after the abort line and the statistics block; the camera tool exiting during discovery and a discovery timeout; a
# failing poller; and SIGINT and SIGTERM during discovery, the archive wait and the measurement.
# After every run no tool is left running and the settings override is gone. Leaves the default
# server as bring-up made it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
CPU_LOAD=$here/lib/box_cpu_load.sh
FAKE_VMSTAT=/run/quarvel-fake-vmstat

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    "$CPU_LOAD" stop "$BOX_NAME" >/dev/null 2>&1
    box_exec sh -c 'umount /proc/vmstat 2>/dev/null; rm -f "$1" "$1.new"' _ "$FAKE_VMSTAT"
    qv_set_faults '{}'
    qv_restore_default_server
    rm -rf "$scratch"
}
trap cleanup EXIT

# Another test may have removed or stopped the default server.
qv_default_server_ready

# new_run NAME [KEY=VALUE...]: a run directory of one camera; sets RUN.
new_run() { qv_new_run "$scratch/$1" "${@:2}"; }

# progress_lines: the progress lines of the last run's console.
progress_lines() { grep -E '^    [0-9]+ seconds passed; ' <<<"$QV_OUT"; }
PROGRESS_LINE_RE='^    [0-9]+ seconds passed; box CPU usage: [0-9]+%, frame-dropping situations: [0-9]+ \(live\), [0-9]+ \(archive\), stream lag at least: [0-9]+\.[0-9]{3} s \(live\), [0-9]+\.[0-9]{3} s \(archive\)\.$'
# A figure of a line: field N (awk, blank-separated) of the last line matching PATTERN, without
# the characters "%(),".
figure() { grep -E -- "$1" <<<"$QV_OUT" | tail -1 | awk -v n="$2" '{ gsub(/[%(),]/, "", $n); print $n }'; }
# ge A B: A >= B, for decimal numbers.
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

ISSUE_NOTE="NOTE: Can be caused by network issues, or poor performance of the box or the host."
ERROR_NOTE="NOTE: Technical details may be available in 'quarvel.log'."

# ---- A complete run: two load tests, 1 and 2 cameras.
new_run full "virtualCameraCount=1, 2" reportingPeriodSeconds=5
qv_run "$RUN"
expect_eq "full run: status" 0 "$QV_STATUS"
expect_contains "full run: the first load test" "$QV_OUT" "
Starting load tests...

Load test #1: 1 virtual camera(s), 1 live stream(s), 1 archive stream(s)...
    Started 1 virtual camera(s).
    Waiting for virtual camera discovery and going live (timeout is 30 s)...
    All virtual cameras discovered and went live.
    Recording on camera "
expect_contains "full run: the streams open" "$QV_OUT" "    Recording enabled on all virtual cameras.
    Waiting for the archives to be ready for streaming (1 s)...
    Streaming test...
    All streams opened.
"
bad=$(progress_lines | grep -vE "$PROGRESS_LINE_RE")
expect_eq "full run: every progress line has its form" "" "$bad"
for test in 1 2; do
    # The progress lines of this load test: the first about one period in, the last after the
    # whole duration.
    lines=$(sed -n "/^Load test #$test:/,/^    Streaming test #$test /p" <<<"$QV_OUT" |
        grep -E '^    [0-9]+ seconds passed; ')
    first=$(head -1 <<<"$lines" | awk '{ print $1 }')
    last=$(tail -1 <<<"$lines" | awk '{ print $1 }')
    if [[ -n $first ]] && ((first >= 4 && first <= 12 && last >= 60 && last <= 75)); then
        pass "full run: load test $test measures from one period in to past the duration"
    else
        fail "full run: load test $test measures from one period in to past the duration" \
            "first progress at '$first' s, last at '$last' s" "$lines"
    fi
done
# Real streams through the server: the worst lag of any progress line stays under a second.
worst_lag=$(progress_lines | grep -oE '[0-9]+\.[0-9]{3} s \((live|archive)\)' | awk '{ print $1 }' |
    sort -n | tail -1)
if [[ -n $worst_lag ]] && ! ge "$worst_lag" 1; then
    pass "full run: the worst stream lag is under a second ($worst_lag s)"
else
    fail "full run: the worst stream lag is under a second" "worst '$worst_lag' s"
fi
# passing_statistics N CAMERAS: the statistics block of a load test that passed.
passing_statistics() {
    printf '%s\n' "    Streaming test #$1 with $2 virtual camera(s) finished.
    Streaming test statistics:
        Frame-dropping situation(s) in live stream: 0 (expected 0)
        Frame-dropping situation(s) in archive stream: 0 (expected 0)
        Box network errors: 0 (expected 0)
        Maximum box CPU usage: <N>%
        Average box CPU usage: <N>%
        Box free RAM: <N> MB
        Streaming test duration: <N> s
    Streaming test #$1 with $2 virtual camera(s) succeeded."
}
qv_expect_template "full run: the first load test's statistics" "$QV_OUT" "
$(passing_statistics 1 1)

Load test #2: 2 virtual camera(s), 2 live stream(s), 1 archive stream(s)...
    Started 2 virtual camera(s).
"
qv_expect_template "full run: the second load test's statistics and the verdict" "$QV_OUT" "
$(passing_statistics 2 2)


Streaming duration by box clock: <N> s.
Streaming duration by host clock: <N> s.

Load tests finished successfully.
Full test duration: <N> s.

SUCCESS: All tests finished."
expect_eq "full run: the verdict is the last console line" "SUCCESS: All tests finished." \
    "$(tail -1 <<<"$QV_OUT")"
# The box's clock is the machine's: both spans cover the measurement and the 5 s pause after it.
box_s=$(figure '^Streaming duration by box clock: ' 6)
host_s=$(figure '^Streaming duration by host clock: ' 6)
if ge "$box_s" 65 && ge "$host_s" 65 && ge "$box_s" "$(awk -v h="$host_s" 'BEGIN { print h - 1 }')" &&
    ge "$host_s" "$(awk -v b="$box_s" 'BEGIN { print b - 1 }')"; then
    pass "full run: the box and host clocks agree over the measurement"
else
    fail "full run: the box and host clocks agree over the measurement" "box $box_s s, host $host_s s"
fi
log=$(cat "$RUN/quarvel.log")
qv_expect_template "full run: the log closes with the success entry" "$(tail -1 <<<"$log")" \
    "<N>-<N>-<N> <N>:<N>:<N> Quarvel finished successfully."
expect_not_contains "full run: no API password in the log" "$log" "$BOX_VMS_PASSWORD"
expect_not_contains "full run: no box password in the log" "$log" "$BOX_ROOT_PASSWORD"
qv_after_run "full run"

# ---- Thresholds. Each run ends at the first progress line that finds one exceeded.
# stats_then_issue DROPS_LIVE DROPS_ARCHIVE ISSUE_LINES...: the abort line, the statistics block and
# the issue report that end a load test of one camera.
stats_then_issue() {
    local live=$1 archive=$2
    shift 2
    printf '%s\n' "    Streaming test #1 with 1 virtual camera(s) aborted because of issues.
    Streaming test statistics:
        Frame-dropping situation(s) in live stream: $live (expected 0)
        Frame-dropping situation(s) in archive stream: $archive (expected 0)
        Box network errors: 0 (expected 0)
        Maximum box CPU usage: <N>%
        Average box CPU usage: <N>%
        Box free RAM: <N> MB
        Streaming test duration: <N> s

ISSUE: $# issue(s) detected:"
    printf '    %s\n' "$@"
    printf '\n%s' "$ISSUE_NOTE"
}

# Box CPU: every CPU of the box's budget busy from the archive wait on.
new_run cpu cpuUsageThreshold=0.9
qv_start "$RUN" || fail "cpu: quarvel starts"
if qv_wait_console "Waiting for the archives"; then
    "$CPU_LOAD" start "$BOX_NAME" >/dev/null
else
    fail "cpu: the run reaches the archive wait"
fi
qv_finish
"$CPU_LOAD" stop "$BOX_NAME" >/dev/null
expect_eq "cpu: status" 1 "$QV_STATUS"
qv_expect_template "cpu: issue after the statistics" "$QV_OUT" \
    "$(stats_then_issue 0 0 "CPU usage <N>% exceeds maximum (90%).")"
usage=$(figure '^    [0-9]+ seconds passed; ' 7)
expect_eq "cpu: the issue names the usage of the progress line" "$usage" \
    "$(figure '^    CPU usage ' 3)"
if [[ -n $usage ]] && ((usage > 90)); then
    pass "cpu: the usage is above the threshold"
else
    fail "cpu: the usage is above the threshold" "usage '$usage'"
fi
expect_eq "cpu: one progress line" 1 "$(progress_lines | wc -l)"
qv_after_run "cpu"

# A starved server: its process stopped for 2 s while measuring, as an overloaded box stalls. The
# streams stop and then come in a burst: the run ends with the lag issue, and with frame drops too
# when a session's queue overflowed meanwhile.
new_run starved worstAllowedStreamLagUs=1000000 reportingPeriodSeconds=3
qv_start "$RUN" || fail "starved: quarvel starts"
if qv_wait_console "All streams opened."; then
    sleep 0.5
    box_exec sh -c 'kill -STOP "$(cat "$1")"; sleep 2; kill -CONT "$(cat "$1")"' _ \
        "/run/$BOX_VMS_SERVICE.pid"
else
    fail "starved: the run reaches the measurement"
fi
qv_finish
expect_eq "starved: status" 1 "$QV_STATUS"
issues=$(sed -n '/^ISSUE: [0-9]* issue(s) detected:$/,/^$/p' <<<"$QV_OUT" | sed '1d;$d')
STREAM_ISSUE_RE='^    (Lag of one of (live|archive) streams reached [0-9]+\.[0-9]+ seconds\.|[0-9]+ frame-dropping situation\(s\) detected in (live|archive) streams\.)$'
if grep -qE '^    Lag of one of (live|archive) streams reached ' <<<"$issues" &&
    ! grep -vqE "$STREAM_ISSUE_RE" <<<"$issues"; then
    pass "starved: the lag issue, and only stream issues"
else
    fail "starved: the lag issue, and only stream issues" "$(tail -12 <<<"$QV_OUT")"
fi
lag=$(grep -oE 'Lag of one of (live|archive) streams reached [0-9.]+' <<<"$issues" | awk '{ print $NF }' |
    sort -n | tail -1)
if [[ -n $lag ]] && ge "$lag" 1.5; then
    pass "starved: the lag is the stop ($lag s)"
else
    fail "starved: the lag is the stop" "lag '$lag' s"
fi
qv_after_run "starved"

# Storage failures and swapping, both in one period: the box's /proc/vmstat is a copy (a bind
# mount inside the box) whose pswpout goes from 1000 to 3500 pages, and the server reports a
# storage failure with an aggregation count of 2. Both change right after the first progress line,
# while the poller waits for its next period.
box_exec sh -c 'sed "s/^pswpout .*/pswpout 1000/" /proc/vmstat >"$1" && mount --bind "$1" /proc/vmstat' \
    _ "$FAKE_VMSTAT" || fail "box: /proc/vmstat can be replaced"
new_run box enableSwapThreshold=true swapThresholdKilobytes=100 reportingPeriodSeconds=3
qv_start "$RUN" || fail "box: quarvel starts"
if qv_wait_console " seconds passed; "; then
    # Rewritten in place and at the same length: a reader never sees a half-written file.
    box_exec sh -c 'sed "s/^pswpout 1000$/pswpout 3500/" "$1" >"$1.new" &&
        dd if="$1.new" of="$1" conv=notrunc status=none' _ "$FAKE_VMSTAT"
    qv_set_faults '{"storageFailureEvents": 2}'
else
    fail "box: the run reaches the first progress line"
fi
qv_finish
box_exec sh -c 'umount /proc/vmstat; rm -f "$1" "$1.new"' _ "$FAKE_VMSTAT"
qv_set_faults '{}'
expect_eq "box: status" 1 "$QV_STATUS"
qv_expect_template "box: both issues after the statistics, storage first" "$QV_OUT" \
    "$(stats_then_issue 0 0 "2 Storage failures detected" \
        "More than 100 KB swapped at the box during the tests: 10000 KB.")"
expect_eq "box: the run ends at the second progress line" 2 "$(progress_lines | wc -l)"
qv_after_run "box"

# ---- Camera discovery failures.
error_report() {
    printf '%s\n' "    Waiting for virtual camera discovery and going live (timeout is $1 s)...

ERROR: Not all virtual cameras were discovered or went live.
Caused by:
    $2

$ERROR_NOTE"
}
# The camera tool cannot read its file: it says why in its output file and exits with status 1.
new_run discovery-exit "testFileHighResolution=$scratch/missing.ts" "fennickOutputFile=$scratch/fennick.out"
qv_run "$RUN"
expect_eq "camera tool exits: status" 1 "$QV_STATUS"
expect_contains "camera tool exits: error with its cause" "$QV_OUT" \
    "$(error_report 30 "Virtual camera (fennick) process exited unexpectedly with code 1")"
expect_contains "camera tool exits: its reason in its output file" "$(cat "$scratch/fennick.out")" \
    "fennick: cannot open '$scratch/missing.ts'"
qv_after_run "camera tool exits"

# Cameras offered where the box cannot see them (the host side's loopback) are never discovered.
new_run discovery-timeout cameraDiscoveryTimeoutSeconds=3 fennickLocalInterface=127.0.0.1
qv_run "$RUN"
expect_eq "discovery timeout: status" 1 "$QV_STATUS"
expect_contains "discovery timeout: error with its cause" "$QV_OUT" \
    "$(error_report 3 "Timeout expired.")"
qv_after_run "discovery timeout"

# ---- The poller fails at its first sample: the server's events request answers 500.
new_run poller
qv_set_faults '{"replyStatus": {"api/getEvents": 500}}'
qv_run "$RUN"
qv_set_faults '{}'
expect_eq "poller failure: status" 1 "$QV_STATUS"
qv_expect_template "poller failure: N/A statistics, then the poller's issue" "$QV_OUT" "
    All streams opened.
    Streaming test statistics:
        Frame-dropping situation(s) in live stream: 0 (expected 0)
        Frame-dropping situation(s) in archive stream: 0 (expected 0)
        Box network errors: N/A (expected 0)
        Maximum box CPU usage: N/A
        Average box CPU usage: N/A
        Box free RAM: <N> MB
        Streaming test duration: <N> s

ISSUE: 1 issue(s) detected:
    Unexpected error during acquiring VMS Server CPU usage, storage, network errors, or swap occupation. Can be caused by network issues or Server issues.
    Caused by:
        Server failed to execute API request: Server internal error (HTTP code 500).
        Caused by:
            ERROR: Unexpected HTTP request error (code 500).

$ISSUE_NOTE"
qv_after_run "poller failure"

# ---- SIGINT and SIGTERM: the run unwinds at once, reports nothing and writes no closing entry;
# the tools are stopped and the settings override removed. "At once" is the override removal's
# few box commands (each an ssh login, slow on a loaded machine), nothing of the wait it was in,
# which would last a minute or more.
# interrupt NAME SIGNAL STATUS PHASE_TEXT DELAY_S [again]: signals quarvel DELAY_S seconds after its
# console shows PHASE_TEXT; with "again", once more 0.2 s later, while it cleans up.
interrupt() {
    local name=$1 signal=$2 status=$3 phase=$4 delay=$5 again=${6:-}
    qv_start "$RUN" || fail "$name: quarvel starts"
    if ! qv_wait_console "$phase"; then
        fail "$name: the run reaches its phase" "$(cat "$RUN/console.txt")"
        qv_abandon
        return
    fi
    sleep "$delay"
    if box_exec mountpoint -q "$BOX_VMS_INI_DIR"; then
        pass "$name: the settings override is in place before the signal"
    else
        fail "$name: the settings override is in place before the signal"
    fi
    local started=$EPOCHREALTIME
    kill "-$signal" "$QV_PID"
    if [[ -n $again ]]; then
        sleep 0.2
        kill "-$signal" "$QV_PID" 2>/dev/null
    fi
    qv_finish
    local took
    took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
    expect_eq "$name: status" "$status" "$QV_STATUS"
    if ge 5 "$took"; then
        pass "$name: ends within 5 s ($took s)"
    else
        fail "$name: ends within 5 s" "took $took s"
    fi
    expect_eq "$name: no report" "" "$(grep -E '^(ERROR|ISSUE|UNEXPECTED ERROR|INTERNAL ERROR|NOTE): ' <<<"$QV_OUT")"
    expect_not_contains "$name: no closing log entry" "$(cat "$RUN/quarvel.log")" "Quarvel finished"
    qv_after_run "$name"
}
new_run signal-discovery cameraDiscoveryTimeoutSeconds=120 fennickLocalInterface=127.0.0.1
for signal in INT:130 TERM:143; do
    interrupt "SIG${signal%:*} during discovery" \
        "${signal%:*}" "${signal#*:}" "Waiting for virtual camera discovery" 1
done
new_run signal-archive sleepBeforeCheckingArchiveSeconds=60
for signal in INT:130 TERM:143; do
    interrupt "SIG${signal%:*} during the archive wait" "${signal%:*}" "${signal#*:}" \
        "Waiting for the archives" 0.5
done
new_run signal-measuring
for signal in INT:130 TERM:143; do
    interrupt "SIG${signal%:*} twice while measuring" "${signal%:*}" "${signal#*:}" \
        "All streams opened." 1.5 again
done
checks_summary
