# Helpers for e2e tests that run the quarvel executable against the simulated box. Source it from
# bash after tests/e2e/lib/box.sh and box_load. Needs QUARVEL_DIST_DIR and QUARVEL_SOURCE_DIR
# (set by quarvel_add_box_test).

# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# qv_write_conf DIR [LINE...]: quarvel.conf for the box's default server, as root over SSH, with
# extra lines appended.
qv_write_conf() {
    local dir=$1
    shift
    (
        umask 077
        {
            printf 'boxHostnameOrIp=%s\nboxLogin=root\nboxPassword=%s\n' "$BOX_IP" "$BOX_ROOT_PASSWORD"
            printf 'vmsUser=%s\nvmsPassword=%s\n' "$BOX_VMS_USER" "$BOX_VMS_PASSWORD"
            if [[ $# -gt 0 ]]; then printf '%s\n' "$@"; fi
        } >"$dir/quarvel.conf"
    )
}

# qv_write_ini DIR [KEY=VALUE...]: quarvel.ini with short waits and the given settings; a later
# value of a key replaces an earlier one in its place, so that a scenario's defaults can come first
# and a run's own settings after them.
qv_write_ini() {
    local dir=$1 setting key keys=()
    shift
    local -A values=()
    for setting in getStoragesAttemptIntervalSeconds=1 "$@"; do
        key=${setting%%=*}
        [[ -v values[$key] ]] || keys+=("$key")
        values[$key]=${setting#*=}
    done
    for key in "${keys[@]}"; do printf '%s=%s\n' "$key" "${values[$key]}"; done >"$dir/quarvel.ini"
}

# qv_new_run DIR [KEY=VALUE...]: a fresh run directory with quarvel.conf and a quarvel.ini for one
# camera, a one-minute measurement and short waits, the given settings replacing these; sets RUN.
# The space check asks for only 10 s of archive per camera, and the CPU threshold is off unless a
# scenario sets one: what the e2e runs check does not depend on the box's CPU budget.
qv_new_run() {
    RUN=$1
    shift
    mkdir -p "$RUN"
    qv_write_conf "$RUN"
    qv_write_ini "$RUN" unloopViaFennick=false virtualCameraCount=1 streamingTestDurationMinutes=1 \
        cameraDiscoveryTimeoutSeconds=30 sleepBeforeCheckingArchiveSeconds=1 archiveReadingPosS=0 \
        reportingPeriodSeconds=2 minimumArchiveFreeSpacePerCameraSeconds=10 cpuUsageThreshold=1.0 "$@"
}

# qv_after_run NAME: what every run leaves: no load tool running, no settings override mounted.
qv_after_run() {
    qv_expect_no_tools "$1: no load tool is left running"
    if box_exec mountpoint -q "$BOX_VMS_INI_DIR"; then
        fail "$1: the settings override is removed"
    else
        pass "$1: the settings override is removed"
    fi
}

# qv_run DIR [ARG...]: runs quarvel in DIR from the box's host side; sets QV_STATUS and QV_OUT
# (the console); the log is DIR/quarvel.log.
qv_run() {
    local dir=$1
    shift
    QV_STATUS=0
    QV_OUT=$(cd "$dir" && "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$QUARVEL_DIST_DIR/quarvel" "$@" 2>&1) ||
        QV_STATUS=$?
}

# qv_error_line: the verdict line of the last run ("ERROR: ...", "ISSUE: ...").
qv_error_line() { grep -E '^(ERROR|ISSUE|UNEXPECTED ERROR): ' <<<"$QV_OUT" | head -1; }

# qv_set_faults JSON: switches the default server's faults (an empty object clears them).
qv_set_faults() {
    local faults=/opt/$BOX_VMS_CUSTOMIZATION/corvane/etc/standin-faults.json
    box_exec sh -c 'printf "%s\n" "$1" >"$2.new" && mv "$2.new" "$2"' _ "$1" "$faults"
}

# qv_restore_default_server: puts the box's default server back when a test removed or changed
# it, keeping its credentials; reloads box.env.
qv_restore_default_server() {
    QUARVEL_VMS_PASSWORD=$BOX_VMS_PASSWORD QUARVEL_BINARY_DIR=$QUARVEL_BINARY_DIR \
        "$QUARVEL_SOURCE_DIR/testbed/corvane/install-default" "$BOX_NAME" >/dev/null &&
        box_load
}

# qv_default_server_present: installs the default server again when a test removed it; returns 1
# when it could not.
qv_default_server_present() {
    if [[ -z ${BOX_VMS_SERVICE:-} ]] || ! box_exec test -e "/etc/init.d/$BOX_VMS_SERVICE"; then
        qv_restore_default_server || return 1
    fi
}

# qv_default_server_ready: the default server installed, started and without faults, as a
# scenario's first run needs it; exits the scenario when it could not be put back.
qv_default_server_ready() {
    qv_default_server_present || { echo "FAILED - the default server could not be put back"; exit 1; }
    box_exec "/etc/init.d/$BOX_VMS_SERVICE" start >/dev/null 2>&1
    qv_set_faults '{}'
}

# qv_api METHOD PATH [CURL_ARG...]: a request to the default server from the host side, signed in
# with the API user; prints the body.
qv_api() {
    local method=$1 path=$2
    shift 2
    # The credentials go through standard input, never onto a command line.
    printf 'user = "%s:%s"\n' "$BOX_VMS_USER" "$BOX_VMS_PASSWORD" |
        box_host_exec curl -sk --max-time 15 -K - -X "$method" "$@" "https://$BOX_IP:$BOX_VMS_PORT/$path"
}

# qv_expect_template NAME TEXT TEMPLATE: TEXT contains TEMPLATE, read literally except that each
# <N> stands for a number (whole or with a fraction), for the figures that vary from run to run.
qv_expect_template() {
    local re
    re=$(printf '%s' "$3" | sed 's/[][\.*^$()+?{}|]/\\&/g')
    re=${re//<N>/"-?[0-9]+(\.[0-9]+)?"}
    if [[ $2 =~ $re ]]; then pass "$1"; else fail "$1" "expected to contain: '$3'" "in: '$2'"; fi
}

# qv_start DIR [ARG...]: starts quarvel in DIR from the box's host side in the background, its
# console (standard output and error) going to DIR/console.txt. Sets QV_PID to the pid of quarvel
# itself, ready for a signal: host-exec and the namespace tools it runs replace themselves by the
# next program, so the background job becomes quarvel; this waits until it has. Returns 1 when it
# never does.
qv_start() {
    QV_DIR=$1
    shift
    : >"$QV_DIR/console.txt"
    (cd "$QV_DIR" && exec "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$QUARVEL_DIST_DIR/quarvel" "$@" \
        >console.txt 2>&1) &
    QV_PID=$!
    local quarvel _
    quarvel=$(readlink -f "$QUARVEL_DIST_DIR/quarvel")
    for _ in $(seq 100); do
        [[ $(readlink "/proc/$QV_PID/exe" 2>/dev/null) == "$quarvel" ]] && return 0
        kill -0 "$QV_PID" 2>/dev/null || break
        sleep 0.1
    done
    echo "qv_start: process $QV_PID did not become $quarvel" >&2
    return 1
}

# qv_wait_console TEXT [TIMEOUT_S]: waits until the console of the run of qv_start shows TEXT
# (default: 120 s). Returns 1 when the time runs out or quarvel ends first.
qv_wait_console() {
    local text=$1 deadline=$((SECONDS + ${2:-120}))
    while ((SECONDS < deadline)); do
        grep -qF -- "$text" "$QV_DIR/console.txt" && return 0
        kill -0 "$QV_PID" 2>/dev/null || { grep -qF -- "$text" "$QV_DIR/console.txt"; return; }
        sleep 0.1
    done
    return 1
}

# qv_finish: waits for the run of qv_start to end; sets QV_STATUS and QV_OUT as qv_run does.
qv_finish() {
    QV_STATUS=0
    wait "$QV_PID" || QV_STATUS=$?
    QV_OUT=$(cat "$QV_DIR/console.txt")
    QV_PID=
}

# qv_abandon: ends the run of qv_start, if one is still going (for a test's exit trap).
qv_abandon() {
    [[ -n ${QV_PID:-} ]] || return 0
    kill -TERM "$QV_PID" 2>/dev/null && wait "$QV_PID" 2>/dev/null
    QV_PID=
}

# qv_tools_running: the load tools of this build tree that are running (the camera tool and the
# stream reader), one "PID COMMAND" line each (exit status 1: none).
qv_tools_running() {
    pgrep -af "^$QUARVEL_DIST_DIR(/\.)?/tools/bin/(fennick|dorvik)( |$)"
}

# qv_expect_no_tools NAME [WAIT_S]: no load tool of this build tree is left, waiting up to WAIT_S
# seconds (default 6) for those that were told to stop.
qv_expect_no_tools() {
    local deadline=$((SECONDS + ${2:-6})) left
    while left=$(qv_tools_running) && ((SECONDS < deadline)); do sleep 0.2; done
    if [[ -z $left ]]; then pass "$1"; else fail "$1" "still running:" "$left"; fi
}
