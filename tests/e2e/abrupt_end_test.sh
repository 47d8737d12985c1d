#!/usr/bin/env bash
# E2E test of quarvel runs on the simulated box that end abruptly while measuring, with the real
# camera tool and the real stream reader: the console's reader goes away (`quarvel | head`), the
# terminal hangs up (SIGHUP), and quarvel is killed (SIGKILL). The first two still end through the
# clean-ups (tools stopped, settings override removed) with status 141 and 129; after SIGKILL, which
# no clean-up sees, the tools still end within seconds. Leaves the default server as bring-up made
# it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"

# remove_leftover_override: what a killed run leaves mounted (stacked mounts included).
remove_leftover_override() {
    local _
    for _ in 1 2 3 4 5; do
        box_exec mountpoint -q "$BOX_VMS_INI_DIR" || return 0
        box_exec umount "$BOX_VMS_INI_DIR"
    done
}

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    # A tool that outlived a killed run (the fault this test looks for).
    local pids
    pids=$(qv_tools_running | awk '{ print $1 }')
    [[ -z $pids ]] || kill -KILL $pids 2>/dev/null
    remove_leftover_override
    qv_set_faults '{}'
    qv_restore_default_server
    rm -rf "$scratch"
}
trap cleanup EXIT

# Another test may have removed or stopped the default server.
qv_default_server_ready

# new_run NAME: a run directory of one camera with a measurement far longer than any scenario
# here; sets RUN.
new_run() { qv_new_run "$scratch/$1" streamingTestDurationMinutes=10; }

# ---- The console's reader goes away while measuring: the reader stops after the line that
# opens the measurement, and the next progress line finds it gone.
new_run reader-gone
(
    cd "$RUN" || exit 1
    "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$QUARVEL_DIST_DIR/quarvel" 2>&1 |
        sed -u '/All streams opened\./q' >console.txt
    exit "${PIPESTATUS[0]}"
)
status=$?
expect_eq "reader gone: status 141" 141 "$status"
expect_eq "reader gone: the reader saw the run up to the measurement" "    All streams opened." \
    "$(tail -1 "$RUN/console.txt")"
log=$(cat "$RUN/quarvel.log")
expect_contains "reader gone: the log tells" "$log" \
    "The console's reader has gone; nothing more is shown on the console."
expect_match "reader gone: the log still gets the line the console lost" \
    '^[-0-9]+ [:.0-9]+ \[report\]     [0-9]+ seconds passed; ' \
    "$(grep -A1 "reader has gone" "$RUN/quarvel.log" | tail -1)"
expect_not_contains "reader gone: no closing log entry" "$log" "Quarvel finished"
qv_after_run "reader gone"

# ---- SIGHUP while measuring (the terminal or the SSH session to the host closed).
new_run hangup
qv_start "$RUN" || fail "hangup: quarvel starts"
if qv_wait_console "All streams opened."; then
    sleep 1
    kill -HUP "$QV_PID"
    qv_finish
    expect_eq "hangup: status 129" 129 "$QV_STATUS"
    expect_eq "hangup: no report" "" \
        "$(grep -E '^(ERROR|ISSUE|UNEXPECTED ERROR|INTERNAL ERROR|NOTE): ' <<<"$QV_OUT")"
    expect_not_contains "hangup: no closing log entry" "$(cat "$RUN/quarvel.log")" "Quarvel finished"
else
    fail "hangup: the run reaches the measurement" "$(cat "$RUN/console.txt")"
    qv_abandon
fi
qv_after_run "hangup"

# ---- SIGKILL while measuring: no clean-up of quarvel's runs, yet the tools end: the kernel tells
# them that their parent has gone.
new_run killed
qv_start "$RUN" || fail "killed: quarvel starts"
if qv_wait_console "All streams opened."; then
    sleep 1
    expect_match "killed: both tools run before" "tools/bin/fennick.*"$'\n'".*tools/bin/dorvik|tools/bin/dorvik.*"$'\n'".*tools/bin/fennick" \
        "$(qv_tools_running)"
    kill -KILL "$QV_PID"
    qv_finish
    expect_eq "killed: status 137" 137 "$QV_STATUS"
    qv_expect_no_tools "killed: both tools end within 3 s" 3
    live=
    for _ in $(seq 20); do
        live=$(qv_api GET ec2/getCamerasEx |
            jq '[.[] | select(.status == "Online" or .status == "Recording")] | length')
        [[ $live == 0 ]] && break
        sleep 0.5
    done
    expect_eq "killed: the server sees the cameras go Offline" 0 "$live"
else
    fail "killed: the run reaches the measurement" "$(cat "$RUN/console.txt")"
    qv_abandon
fi
remove_leftover_override

checks_summary
