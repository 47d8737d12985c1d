#!/usr/bin/env bash
# E2E test of quarvel runs that meet one fault each, on the simulated box with the server stand-in,
# the real camera tool and the real stream reader: the server killed while measuring, its replies
# stalled, the box's sshd stopped, the stream reader crashing or hanging, a reply that is not JSON,
# 401 and 500 replies, and the storage filling up. Every run must end with its exact report on the
# console, within its time limit, with no load tool, ssh or sshpass process left and the settings
# override removed. One table of scenarios, one runner. Leaves the default server as bring-up made
# it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
FILLER=$BOX_STORAGE_MOUNT/quarvel-fault-filler

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    undo_faults
    qv_restore_default_server
    # QUARVEL_FAULT_KEEP=1 keeps the runs' directories (console, log) for a look.
    if [[ -n ${QUARVEL_FAULT_KEEP:-} ]]; then echo "runs kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# ---- Faults made while a run goes on, and their undoing.
service=/etc/init.d/$BOX_VMS_SERVICE

kill_server() { box_exec sh -c 'kill -KILL "$(cat "$1")"' _ "/run/$BOX_VMS_SERVICE.pid"; }

# The stream reader dies while measuring: its output ends without a word.
READER="^$QUARVEL_DIST_DIR(/\.)?/tools/bin/dorvik( |$)"
kill_reader() { pkill -KILL -f "$READER"; }

# The stream reader hangs for 5 s: it says nothing, and the SIGTERM that ends the run waits for
# the SIGCONT.
stop_reader() {
    pkill -STOP -f "$READER"
    (sleep 5; pkill -CONT -f "$READER") &
}

# The box's init restarts an sshd that ends; held stopped, it cannot.
stop_sshd() {
    kill -STOP "$BOX_INIT_PID"
    box_exec sh -c 'kill -TERM "$(cat /run/sshd.pid)"'
}

# Fills the storage up to its last block (root may use the blocks reserved for root too).
# Most of the storage is allocated without writing it (the image stays sparse), the rest by dd.
fill_storage() {
    box_exec sh -c 'avail=$(df -B1 --output=avail "${1%/*}" | tail -1)
        fallocate -l $((avail - 16 * 1024 * 1024)) "$1" 2>/dev/null
        dd if=/dev/zero of="$1" bs=1M oflag=append conv=notrunc status=none 2>/dev/null; sync' _ "$FILLER"
}

undo_faults() {
    kill -CONT "$BOX_INIT_PID" 2>/dev/null
    box_exec rm -f "$FILLER"
    qv_set_faults '{}'
    # The box's init restarts sshd a second after it ended.
    local _
    for _ in $(seq 50); do
        box_host_exec bash -c "exec 3<>/dev/tcp/$BOX_IP/22" 2>/dev/null && break
        sleep 0.2
    done
    box_exec "$service" status >/dev/null 2>&1 || box_exec "$service" start >/dev/null 2>&1
}

# ---- The runner.
# Processes a run could leave behind: the load tools of this build tree, and ssh or
# sshpass clients talking to this box.
leftovers() {
    qv_tools_running
    pgrep -af "^(ssh|sshpass) .*$BOX_IP"
}

# fault_run NAME LIMIT_S TRIGGER ACTION FAULTS SETTINGS EXPECTED
#   TRIGGER   console text at which ACTION (a function above) runs; "-": before the start
#   FAULTS    the server's fault switches for the whole run ("-": none)
#   SETTINGS  quarvel.ini lines that replace the defaults below, separated by ";"
#   EXPECTED  the console's last lines: the report of the error that ended the run, each <N>
#             standing for a whole number that changes from run to run, each <ANY> for any text;
#             alternatives separated by a line "--- or ---"
fault_run() {
    local name=$1 limit=$2 trigger=$3 action=$4 faults=$5 settings=$6 expected=$7
    # QUARVEL_FAULT_SCENARIOS="a b" runs only those (while working on one).
    if [[ -n ${QUARVEL_FAULT_SCENARIOS:-} && " $QUARVEL_FAULT_SCENARIOS " != *" $name "* ]]; then
        return
    fi
    local run=$scratch/$name
    mkdir -p "$run"
    qv_write_conf "$run"
    local setting own=()
    local IFS=';'
    for setting in $settings; do
        setting=${setting# }
        [[ -n $setting ]] && own+=("$setting")
    done
    unset IFS
    qv_write_ini "$run" unloopViaFennick=false virtualCameraCount=1 streamingTestDurationMinutes=1 \
        cameraDiscoveryTimeoutSeconds=30 sleepBeforeCheckingArchiveSeconds=1 archiveReadingPosS=0 \
        reportingPeriodSeconds=2 minimumArchiveFreeSpacePerCameraSeconds=10 cpuUsageThreshold=1.0 \
        apiReadinessTimeoutSeconds=10 boxCommandTimeoutS=10 dorvikMaxTimeBetweenValidLinesS=10 \
        "${own[@]}"
    [[ $faults == - ]] || qv_set_faults "$faults"

    local started=$SECONDS
    if [[ $trigger == - && $action != - ]]; then
        "$action"
    fi
    qv_start "$run" || fail "$name: quarvel starts"
    if [[ $trigger != - ]]; then
        if qv_wait_console "$trigger" "$limit"; then
            "$action"
        else
            fail "$name: the run reaches '$trigger'" "$(tail -5 "$run/console.txt")"
        fi
    fi
    local deadline=$((started + limit))
    while kill -0 "$QV_PID" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    if kill -0 "$QV_PID" 2>/dev/null; then
        fail "$name: ends within $limit s" "$(tail -5 "$run/console.txt")"
        qv_abandon
    else
        pass "$name: ends within $limit s ($((SECONDS - started)) s)"
    fi
    qv_finish

    expect_eq "$name: status" 1 "$QV_STATUS"
    local report
    report=$(sed -n '/^\(ERROR\|ISSUE\|UNEXPECTED ERROR\|INTERNAL ERROR\): /,$p' <<<"$QV_OUT")
    local re alternative matched=0
    # Alternatives are separated by a line "--- or ---".
    while IFS= read -r -d $'\x1e' alternative; do
        re=$(printf '%s' "$alternative" | sed 's/[][\.*^$()+?{}|]/\\&/g')
        re=${re//<N>/"[0-9]+"}
        re=${re//<ANY>/".*"}
        [[ $report =~ ^$re$ ]] && matched=1
    done < <(printf '%s\x1e' "${expected//$'\n--- or ---\n'/$'\x1e'}")
    if ((matched)); then
        pass "$name: report"
    else
        fail "$name: report" "expected: '$expected'" "actual:   '$report'"
    fi
    # Stand-ins told to stop may take a moment to say goodbye.
    local deadline_left=$((SECONDS + 6)) left
    while left=$(leftovers); [[ -n $left ]] && ((SECONDS < deadline_left)); do sleep 0.2; done
    expect_eq "$name: no load tool, ssh or sshpass process left" "" "$left"
    undo_faults
    if box_exec mountpoint -q "$BOX_VMS_INI_DIR"; then
        fail "$name: the settings override is removed"
        box_exec umount "$BOX_VMS_INI_DIR"
    else
        pass "$name: the settings override is removed"
    fi
}

# Another test may have removed or stopped the default server.
qv_default_server_present || { echo "FAILED - the default server could not be put back"; exit 1; }
undo_faults

ISSUE_NOTE="NOTE: Can be caused by network issues, or poor performance of the box or the host."
ERROR_NOTE="NOTE: Technical details may be available in 'quarvel.log'."
MEASURING="All streams opened."

POLLER_ISSUE="ISSUE: 1 issue(s) detected:
    Unexpected error during acquiring VMS Server CPU usage, storage, network errors, or swap occupation. Can be caused by network issues or Server issues.
    Caused by:"
EVENTS_REQUEST="HTTPS request to https://$BOX_IP:$BOX_VMS_PORT/api/getEvents?from=<N> failed:"

# The reader sees its sessions end before the poller's next request fails.
fault_run server-killed 120 "$MEASURING" kill_server - "" "ERROR: Streaming error: rtsps://$BOX_IP:$BOX_VMS_PORT/<ANY>: session closed by the server

$ERROR_NOTE"
# The server reads the poller's request and never answers: the client gives up after 60 s
# without a byte.
fault_run server-stalled 150 - - '{"stallReplies": ["api/getEvents"]}' "" "$POLLER_ISSUE
        ERROR: $EVENTS_REQUEST Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds

$ISSUE_NOTE"
# Without sshd the settings override could not be removed, so this run does without it.
fault_run sshd-stopped 120 "$MEASURING" stop_sshd - "unloopViaFennick=true" "ISSUE: 2 issue(s) detected:
    Unexpected error during acquiring VMS Server CPU usage, storage, network errors, or swap occupation. Can be caused by network issues or Server issues.
    Caused by:
        ssh: connect to host $BOX_IP port 22: Connection refused
    Unable to fetch box RAM usage
    Caused by:
        ssh: connect to host $BOX_IP port 22: Connection refused

$ISSUE_NOTE"
# The stream reader dies while measuring: the measurement sees it gone, or, when the frame source
# was already waiting for its next line, no valid line comes for dorvikMaxTimeBetweenValidLinesS.
fault_run reader-crash 90 "$MEASURING" kill_reader - "dorvikMaxTimeBetweenValidLinesS=3" "ERROR: Streaming unexpectedly ended.

$ERROR_NOTE
--- or ---
ERROR: No valid data received from dorvik for 3 seconds.

$ERROR_NOTE"
# The reader hangs while measuring: the frame source gives up once no valid line came for
# dorvikMaxTimeBetweenValidLinesS.
fault_run reader-hung 90 "$MEASURING" stop_reader - "dorvikMaxTimeBetweenValidLinesS=3" "ERROR: No valid data received from dorvik for 3 seconds.

$ERROR_NOTE"
fault_run invalid-json 120 - - '{"replyBody": {"api/getEvents": "{\"reply\": ["}}' "" "$POLLER_ISSUE
        ERROR: Invalid value: [json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal

$ISSUE_NOTE"
# At the start of the measurement (the server's time), with both tools running.
fault_run reply-401 120 - - '{"replyStatus": {"api/getTime": 401}}' "" "ERROR: Server failed to execute API request: insufficient VMS user permissions (HTTP code 401).
Caused by:
    ERROR: Server refuses passed credentials: check .conf options vmsUser and vmsPassword.

$ERROR_NOTE"
# The archive position, with the camera tool running.
fault_run reply-500 120 - - '{"replyStatus": {"ec2/recordedTimePeriods": 500}}' "" "ERROR: Server failed to execute API request: Server internal error (HTTP code 500).
Caused by:
    ERROR: Unexpected HTTP request error (code 500).

$ERROR_NOTE"
# Filled before the run. (Filled while measuring, the server stops recording without an event,
# which the run cannot see.)
fault_run storage-full 120 - fill_storage - "" "ERROR: Server has no video archive Storage with at least 11 MB of non-reserved free space. No writable Storage has any non-reserved free space.

$ERROR_NOTE"
checks_summary
