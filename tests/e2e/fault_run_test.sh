#!/usr/bin/env bash
# E2E test of quarvel runs that meet one fault each, on the simulated box with the server stand-in,
# the real camera tool and the real stream reader: the server killed while measuring, its replies
# stalled, the box's sshd stopped, the stream reader crashing or hanging, a reply that is not JSON,
# 401 and 500 replies, and the storage full before the run or filling up while measuring. Every
# run must end with its exact report on the console, within its time limit, with no load tool, ssh
# or sshpass process left and the settings override removed. One table of scenarios, one runner
# (lib/fault_run.sh). Leaves the default server as bring-up made it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
# shellcheck source=tests/e2e/lib/fault_run.sh
source "$here/lib/fault_run.sh"
FILLER=$BOX_STORAGE_MOUNT/quarvel-fault-filler

# ---- Faults made while a run goes on, and their undoing.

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
    box_services_back
}

fault_run_prologue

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
# Filled before the run.
fault_run storage-full 120 - fill_storage - "" "ERROR: Server has no video archive Storage with at least 11 MB of non-reserved free space. No writable Storage has any non-reserved free space.

$ERROR_NOTE"
# Filled while measuring: the server's next flush finds no room and raises a storage failure
# event, which the poller's next sample counts.
fault_run storage-fills 120 "$MEASURING" fill_storage - "" "ISSUE: 1 issue(s) detected:
    1 Storage failures detected

$ISSUE_NOTE"
checks_summary
