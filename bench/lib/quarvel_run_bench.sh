# shellcheck shell=bash
# Helpers for the benchmarks that time a whole quarvel run against a box of their own: bring-up
# and tear-down of the box, the run's configuration, the run itself from the box's host side, the
# phases its console marks, and the host cost (CPU, RSS) of quarvel and of the two tools it
# starts. Source it from bash; see bench/quarvel_cpu_bench.sh for the pattern.

QB_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
: "${QUARVEL_DIST_DIR:=$QB_ROOT/build/dist}"
QB_RUNDIR=${QUARVEL_TESTBED_RUNDIR:-/run/quarvel-testbed}
QB_TICKS_PER_S=$(getconf CLK_TCK)

# qb_enter_box NAME SCRIPT ARG...: unless already there (--inner among ARGs), brings up box NAME,
# runs SCRIPT --inner ARG... on its host side and tears the box down after it, then exits with
# SCRIPT's status. The point is the host's cost, so the box gets no CPU or memory budget
# (QUARVEL_BOX_CPUS and QUARVEL_BOX_MEMORY_MB "none") unless the caller sets one.
qb_enter_box() {
    local box=$1 script=$2 arg
    shift 2
    for arg in "$@"; do [[ $arg == --inner ]] && return 0; done
    QUARVEL_BOX_CPUS=${QUARVEL_BOX_CPUS:-none} \
        QUARVEL_BOX_MEMORY_MB=${QUARVEL_BOX_MEMORY_MB:-none} \
        "$QB_ROOT/testbed/box/up" "$box" >/dev/null || {
        echo "$(basename "$script"): box $box did not come up" >&2
        exit 1
    }
    # shellcheck disable=SC2064
    trap "'$QB_ROOT/testbed/box/down' '$box' >/dev/null 2>&1" EXIT
    local status=0
    QUARVEL_BOX_ENV=$QB_RUNDIR/$box/box.env QUARVEL_DIST_DIR=$QUARVEL_DIST_DIR \
        "$QB_ROOT/testbed/box/host-exec" "$box" -- "$script" --inner "$@" || status=$?
    exit $status
}

# qb_prepare_run DIR KEY=VALUE...: quarvel.conf for the box's server and quarvel.ini with the
# given settings in DIR. Loads the box's facts first.
qb_prepare_run() {
    local dir=$1
    shift
    # shellcheck source=tests/e2e/lib/box.sh
    source "$QB_ROOT/tests/e2e/lib/box.sh"
    # shellcheck source=tests/e2e/lib/quarvel_run.sh
    source "$QB_ROOT/tests/e2e/lib/quarvel_run.sh"
    box_load || exit 1
    mkdir -p "$dir"
    qv_write_conf "$dir"
    qv_write_ini "$dir" "$@"
}

# shellcheck disable=SC2034 # for the benchmarks
# Settings that keep a run measuring whatever the shared machine does to the box: a benchmark
# of the host's cost needs the measurement phase, not a verdict on the box.
QB_NO_VERDICT_SETTINGS=(cpuUsageThreshold=1.0 maxAllowedFrameDrops=100000000
    worstAllowedStreamLagUs=3600000000 dorvikMaxTimeBetweenValidLinesS=300)

# qb_start DIR: starts quarvel in DIR (already on the box's host side), its console going to
# DIR/console.txt; sets QB_PID (quarvel's own pid) and QB_DIR.
qb_start() {
    QB_DIR=$1
    : >"$QB_DIR/console.txt"
    (cd "$QB_DIR" && exec "$QUARVEL_DIST_DIR/quarvel" -c quarvel.conf -i quarvel.ini \
        -l quarvel.log >console.txt 2>&1) &
    QB_PID=$!
}

# qb_stop: ends the run of qb_start if it is still going (for an exit trap).
qb_stop() {
    [[ -n ${QB_PID:-} ]] || return 0
    kill -TERM "$QB_PID" 2>/dev/null && wait "$QB_PID" 2>/dev/null
    QB_PID=
}

# qb_console_has TEXT [COUNT]: the console shows TEXT on at least COUNT lines (default 1).
qb_console_has() {
    local count
    count=$(grep -cF -- "$1" "$QB_DIR/console.txt")
    ((count >= ${2:-1}))
}

# qb_alive: quarvel is still running.
qb_alive() { kill -0 "$QB_PID" 2>/dev/null; }

# qb_measuring N: load test N is in its measurement phase: quarvel runs, the test's streams are
# open ("All streams opened.", the Nth time) and its statistics have not begun ("Streaming test #N
# with ...").
qb_measuring() {
    qb_alive && qb_console_has "    All streams opened." "$1" &&
        ! qb_console_has "    Streaming test #$1 with "
}

# qb_wait_measuring N TIMEOUT_S: waits until load test N measures. Returns 1 when quarvel ends or
# the time runs out first.
qb_wait_measuring() {
    local deadline=$((SECONDS + $2))
    while ((SECONDS < deadline)) && qb_alive; do
        qb_measuring "$1" && return 0
        sleep 0.2
    done
    return 1
}

# qb_tool_pid NAME: the pid of quarvel's child NAME (fennick or dorvik), or nothing.
qb_tool_pid() {
    local stat fields
    for stat in /proc/[0-9]*/stat; do
        read -ra fields 2>/dev/null <"$stat" || continue
        if [[ ${fields[1]} == "($1)" && ${fields[3]} == "$QB_PID" ]]; then
            echo "${fields[0]}"
            return 0
        fi
    done
}

# qb_cpu_ms PID: CPU milliseconds (user and system) of every thread the process ever ran, those
# that ended too, or nothing when it is gone.
qb_cpu_ms() {
    local fields
    read -ra fields 2>/dev/null <"/proc/$1/stat" || return 0
    echo "$(((fields[13] + fields[14]) * 1000 / QB_TICKS_PER_S))"
}

# qb_children_cpu_ms PID: CPU milliseconds of the process's children that it has waited for: for
# quarvel during a measurement, its box commands (ssh, sshpass), since the tools still run.
qb_children_cpu_ms() {
    local fields
    read -ra fields 2>/dev/null <"/proc/$1/stat" || return 0
    echo "$(((fields[15] + fields[16]) * 1000 / QB_TICKS_PER_S))"
}

# qb_rss_kb PID [FIELD]: resident set size in KiB (VmRSS, or FIELD of /proc/PID/status such as
# RssAnon), or nothing when the process is gone.
qb_rss_kb() { qb_proc_field "/proc/$1/status" "${2:-VmRSS}"; }

# qb_proc_field FILE KEY: the value of "KEY: value" in FILE (/proc/PID/io, /proc/PID/status), or
# nothing when the process is gone. The file is read at once: read line by line, each line comes
# from a new rendering of the file at the old offset, and a figure that grew a digit meanwhile
# shifts the lines under the reader.
qb_proc_field() {
    local content re
    { content=$(<"$1"); } 2>/dev/null || return 0
    re="(^|"$'\n'")$2:[[:blank:]]*([0-9]+)"
    [[ $content =~ $re ]] && echo "${BASH_REMATCH[2]}"
    return 0
}

# qb_frame_line_bytes DORVIK_PID: the mean length of the reader's frame lines ("{url} frame
# timestamp {us} us"), from the URLs of its command line and a timestamp of 11 digits.
qb_frame_line_bytes() {
    tr '\0' '\n' <"/proc/$1/cmdline" | awk 'previous == "--url" { total += length($0) + 32; n++ }
        { previous = $0 } END { if (n) printf "%.1f", total / n }'
}

# qb_cost_window N PERIOD_S: samples quarvel, its box commands, fennick and dorvik every PERIOD_S
# seconds while load test N measures (call it once that phase has begun) and prints, over the
# span from the first to the last sample taken inside the phase, each one's CPU as % of one core,
# the frame lines a second that quarvel got (the reader's output bytes over the mean length of its
# frame lines; the reader writes nothing else of note), the reader's writes a second and the
# times a second quarvel's main thread, which runs the frame loop, went to sleep and woke up
# (its voluntary context switches): "QUARVEL BOX_COMMANDS FENNICK DORVIK SECONDS LINES_PER_S
# WRITES_PER_S WAKEUPS_PER_S". Quarvel's cost goes with its wake-ups as much as with the lines: a
# reader that writes each frame on its own wakes it for each. A sample that misses a figure is
# left out, saying so. Fails when fewer than two samples were taken.
qb_cost_window() {
    local n=$1 period=$2 fennick dorvik line_bytes
    fennick=$(qb_tool_pid fennick)
    dorvik=$(qb_tool_pid dorvik)
    [[ -n $fennick && -n $dorvik ]] || { echo "no load tool found under quarvel" >&2; return 1; }
    line_bytes=$(qb_frame_line_bytes "$dorvik")
    local first=() last=() sample missing i
    local names=(time quarvel-cpu ssh-cpu fennick-cpu dorvik-cpu dorvik-wchar dorvik-syscw
        quarvel-switches)
    while qb_measuring "$n"; do
        sample=("$EPOCHREALTIME" "$(qb_cpu_ms "$QB_PID")" "$(qb_children_cpu_ms "$QB_PID")"
            "$(qb_cpu_ms "$fennick")" "$(qb_cpu_ms "$dorvik")"
            "$(qb_proc_field "/proc/$dorvik/io" wchar)" "$(qb_proc_field "/proc/$dorvik/io" syscw)"
            "$(qb_proc_field "/proc/$QB_PID/status" voluntary_ctxt_switches)")
        # Taken inside the phase only if the phase had not ended meanwhile.
        qb_measuring "$n" || break
        missing=
        for i in "${!sample[@]}"; do [[ -n ${sample[i]} ]] || missing+=" ${names[i]}"; done
        if [[ -n $missing ]]; then
            # A tool that ended ends the phase soon; anything else passes.
            echo "qb_cost_window: a sample without$missing, left out" >&2
        else
            ((${#first[@]})) || first=("${sample[@]}")
            last=("${sample[@]}")
        fi
        sleep "$period"
    done
    ((${#first[@]})) && [[ ${first[0]} != "${last[0]}" ]] || return 1
    awk -v first="${first[*]}" -v last="${last[*]}" -v lb="$line_bytes" 'BEGIN {
        split(first, a, " "); split(last, b, " "); s = b[1] - a[1]
        printf "%.3f %.3f %.3f %.3f %.1f %.0f %.0f %.0f\n", (b[2] - a[2]) / s / 10,
            (b[3] - a[3]) / s / 10, (b[4] - a[4]) / s / 10, (b[5] - a[5]) / s / 10, s,
            (b[6] - a[6]) / lb / s, (b[7] - a[7]) / s, (b[8] - a[8]) / s }'
}

# shellcheck disable=SC2034 # QB_STATUS is for the benchmarks
qb_finish() {
    QB_STATUS=0
    wait "$QB_PID" || QB_STATUS=$?
    QB_PID=
}

# qb_verdict: the run's verdict line ("SUCCESS: ...", "ISSUE: ...", "ERROR: ..."), with the first
# line of its report below it, for the benchmark's output.
qb_verdict() {
    grep -E -A 2 '^(SUCCESS|ISSUE|ERROR|UNEXPECTED ERROR|INTERNAL ERROR): ' "$QB_DIR/console.txt" |
        grep -v -e '^Caused by:$' -e '^--$' | head -n 2 | sed 's/^ *//' | paste -sd ' '
}
