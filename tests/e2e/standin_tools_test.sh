#!/usr/bin/env bash
# E2E test of the stream reader stand-in (tests/support/programs/dorvik_stand_in.cpp) and of the
# box's CPU load helper, on the shared simulated box without quarvel: the reader, run on the host
# side, prints frame and summary lines for three URLs, its scripted faults, and stops on SIGTERM.
# Leaves no process behind.
# Run by CTest through quarvel_add_box_test (needs QUARVEL_BOX_ENV); exits 1 when any check fails.
set -uo pipefail
# shellcheck source=tests/e2e/lib/box.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/box.sh"
# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"
box_load || exit 1
: "${QUARVEL_SOURCE_DIR:?}" "${QUARVEL_BINARY_DIR:?}"
DORVIK=$QUARVEL_BINARY_DIR/test-programs/dorvik_stand_in
CPU_LOAD=$QUARVEL_SOURCE_DIR/tests/e2e/lib/box_cpu_load.sh

scratch=$(mktemp -d)
started=()
cleanup() {
    local p
    for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    "$CPU_LOAD" stop "$BOX_NAME" >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- The stream reader stand-in: it needs no network, but runs where quarvel would.
urls=()
for id in live000 live001 archive000; do
    pos=
    [[ $id == archive* ]] && pos="&pos=1700000000000"
    urls+=(--url "rtsps://$BOX_IP:$BOX_VMS_PORT/cam$id?quarvel_stream_id=$id$pos&stream=0")
done
# dorvik NAME [ENV...]: starts the reader with the benchmark's vector; output in $scratch/NAME.out.
dorvik() {
    local name=$1
    shift
    env QUARVEL_STANDIN_DORVIK_SUMMARY_S=1 "$@" "$QUARVEL_TESTBED_DIR/host-exec" "$BOX_NAME" -- \
        "$DORVIK" --timestamps --disable-restart -s "$BOX_IP" --token not-a-real-token "${urls[@]}" \
        --count 3 >"$scratch/$name.out" 2>"$scratch/$name.err" &
    dorvik_pid=$!
    started+=("$dorvik_pid")
}
frame_re='.+quarvel_stream_id=([-[:alnum:]_]+).+timestamp ([0-9]+) us'
summary_re='.+Total bitrate [0-9]+\.[0-9]+ MBit/s, working sessions ([0-9]+), failed ([0-9]+), bytes read [0-9]+'

dorvik healthy
sleep 2.2
kill -TERM "$dorvik_pid"
wait "$dorvik_pid"
expect_eq "the reader ends on SIGTERM" 143 $?
declare -A frames last steps_ok
summaries=0
other=0
while IFS= read -r line; do
    if [[ $line =~ $frame_re ]]; then
        id=${BASH_REMATCH[1]} ts=${BASH_REMATCH[2]}
        frames[$id]=$((${frames[$id]:-0} + 1))
        if [[ -n ${last[$id]:-} ]]; then
            step=$((ts - last[$id]))
            [[ $step == 33333 || $step == 33334 ]] || steps_ok[$id]="step $step"
        fi
        last[$id]=$ts
    elif [[ $line =~ $summary_re ]]; then
        [[ ${BASH_REMATCH[1]} == 3 && ${BASH_REMATCH[2]} == 0 ]] && summaries=$((summaries + 1))
    else
        other=$((other + 1))
    fi
done <"$scratch/healthy.out"
for id in live000 live001 archive000; do
    n=${frames[$id]:-0}
    if ((n >= 45 && n <= 80)); then pass "$id: $n frames in about 2 s at 30 fps"; else
        fail "$id: about 60 frames in 2 s at 30 fps" "got $n"
    fi
    expect_eq "$id: every timestamp step is one frame interval" "" "${steps_ok[$id]:-}"
done
expect_eq "the archive session starts at its position" 1700000000000000 \
    "$(grep -m1 -o 'archive000.*timestamp [0-9]*' "$scratch/healthy.out" | grep -o '[0-9]*$')"
if ((summaries >= 1)); then pass "summary lines: 3 working, 0 failed"; else
    fail "summary lines: 3 working, 0 failed" "$(grep -v timestamp "$scratch/healthy.out")"
fi
expect_eq "no other lines" 0 "$other"
expect_eq "the token appears nowhere" "" "$(grep -l not-a-real-token "$scratch"/healthy.* 2>/dev/null)"

dorvik faulty QUARVEL_STANDIN_DORVIK_FAULT=warning@0.3s,jump@0.5s,failed-sessions@0.7s,exit@1s:4 \
    QUARVEL_STANDIN_DORVIK_FAULT_STREAM=live001
wait "$dorvik_pid"
expect_eq "exit@1s:4 ends the reader with status 4" 4 $?
expect_eq "the warning line" "Session live001: WARNING: RTSP session interrupted: connection reset by peer" \
    "$(grep WARNING "$scratch/faulty.out")"
expect_eq "jump: one step of two frame intervals on live001" 1 \
    "$(grep 'quarvel_stream_id=live001' "$scratch/faulty.out" | grep -o '[0-9]* us$' |
        awk 'NR > 1 && $1 - p > 60000 { n++ } { p = $1 } END { print n + 0 }')"
expect_eq "failed-sessions: a summary at once with 2 working, 1 failed" 1 \
    "$(grep -c 'working sessions 2, failed 1,' "$scratch/faulty.out")"

# --- The box's CPU load.
"$CPU_LOAD" start "$BOX_NAME" 1
if "$CPU_LOAD" status "$BOX_NAME" >/dev/null; then pass "a busy loop runs in the box"; else
    fail "a busy loop runs in the box"
fi
"$CPU_LOAD" stop "$BOX_NAME"
if ! "$CPU_LOAD" status "$BOX_NAME" >/dev/null; then pass "stop ends it"; else fail "stop ends it"; fi

checks_summary
