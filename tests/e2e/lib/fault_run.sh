# The runner of the fault scenarios: one quarvel run that meets one fault, checked for its exact
# report, its time limit, the processes it leaves and the settings override. Source it after
# tests/e2e/lib/scenario.sh; the scenario defines `undo_faults` (puts the box and the server back
# as bring-up made them) and calls `fault_run_prologue` before its first run. The runs'
# directories go under a scratch directory that the exit trap removes.

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    undo_faults
    qv_restore_default_server
    # QUARVEL_FAULT_KEEP=1 keeps the runs' directories (console, log) for a look.
    if [[ -n ${QUARVEL_FAULT_KEEP:-} ]]; then echo "runs kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

ISSUE_NOTE="NOTE: Can be caused by network issues, or poor performance of the box or the host."
ERROR_NOTE="NOTE: Technical details may be available in 'quarvel.log'."
MEASURING="All streams opened."

# Processes a run could leave behind: the load tools of this build tree, and ssh or
# sshpass clients talking to this box.
leftovers() {
    qv_tools_running
    pgrep -af "^(ssh|sshpass) .*$BOX_IP"
}

# fault_selected NAME: whether the scenario runs; QUARVEL_FAULT_SCENARIOS="a b" runs only those
# (while working on one).
fault_selected() {
    [[ -z ${QUARVEL_FAULT_SCENARIOS:-} || " $QUARVEL_FAULT_SCENARIOS " == *" $1 "* ]]
}

# fault_run NAME LIMIT_S TRIGGER ACTION FAULTS SETTINGS EXPECTED
#   TRIGGER   console text at which ACTION (a function of the scenario) runs; "-": before the start
#   FAULTS    the server's fault switches for the whole run ("-": none)
#   SETTINGS  quarvel.ini lines that replace the defaults below, separated by ";"
#   EXPECTED  the console's last lines: the report of the error that ended the run (exit status 1),
#             or its "SUCCESS: ..." line (exit status 0), each <N> standing for a whole number that
#             changes from run to run, each <ANY> for any text; alternatives separated by a line
#             "--- or ---"
# The wall time of each run is printed ("NAME: ends within LIMIT s (S s)").
fault_run() {
    local name=$1 limit=$2 trigger=$3 action=$4 faults=$5 settings=$6 expected=$7
    fault_selected "$name" || return 0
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

    local status=1
    [[ $expected == SUCCESS:* ]] && status=0
    expect_eq "$name: status" "$status" "$QV_STATUS"
    local report
    report=$(sed -n '/^\(ERROR\|ISSUE\|UNEXPECTED ERROR\|INTERNAL ERROR\|SUCCESS\): /,$p' <<<"$QV_OUT")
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

# The box's sshd and the server's service back as bring-up made them, after a fault that stopped
# them: the box's init starts sshd again a second after it ended.
box_services_back() {
    local service=/etc/init.d/$BOX_VMS_SERVICE _
    for _ in $(seq 50); do
        box_host_exec bash -c "exec 3<>/dev/tcp/$BOX_IP/22" 2>/dev/null && break
        sleep 0.2
    done
    box_exec "$service" status >/dev/null 2>&1 || box_exec "$service" start >/dev/null 2>&1
}

# Another test may have removed or stopped the default server.
fault_run_prologue() {
    qv_default_server_present || { echo "FAILED - the default server could not be put back"; exit 1; }
    undo_faults
}
