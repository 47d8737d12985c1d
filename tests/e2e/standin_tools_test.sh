#!/usr/bin/env bash
# E2E test of the load tool stand-ins (tests/support/programs/{fennick,dorvik}_stand_in.cpp) and of
# the box's CPU load helper, against the shared simulated box without quarvel: the camera tool
# stand-in, run on the host side, makes the server stand-in list its cameras Online and Offline
# again after SIGTERM (also when the next tool takes over before the previous one says goodbye),
# and exits as scripted; the stream reader stand-in prints frame and summary lines for three URLs,
# its scripted faults, and stops on SIGTERM. Leaves no camera and no process behind.
# Run by CTest through quarvel_add_box_test (needs QUARVEL_BOX_ENV); exits 1 when any check fails.
set -uo pipefail
# shellcheck source=tests/e2e/lib/box.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/box.sh"
# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"
box_load || exit 1
: "${QUARVEL_SOURCE_DIR:?}" "${QUARVEL_BINARY_DIR:?}"
FENNICK=$QUARVEL_BINARY_DIR/test-programs/fennick_stand_in
DORVIK=$QUARVEL_BINARY_DIR/test-programs/dorvik_stand_in
CPU_LOAD=$QUARVEL_SOURCE_DIR/tests/e2e/lib/box_cpu_load.sh


# Another test may have removed the default installation: put it back, with the same credentials.
if [[ -z ${BOX_VMS_SERVICE:-} ]] || ! box_exec test -e "/etc/init.d/$BOX_VMS_SERVICE"; then
    QUARVEL_BINARY_DIR=$QUARVEL_BINARY_DIR "$QUARVEL_SOURCE_DIR/testbed/corvane/install-default" \
        "$BOX_NAME" >/dev/null || { echo "FAILED - the default installation could not be put back"; exit 1; }
    box_load || exit 1
fi
box_exec "/etc/init.d/$BOX_VMS_SERVICE" start >/dev/null 2>&1

export QUARVEL_STANDIN_SERVER=https://$BOX_IP:$BOX_VMS_PORT
export QUARVEL_STANDIN_AUTH=$BOX_VMS_USER:$BOX_VMS_PASSWORD
scratch=$(mktemp -d)
started=()
cleanup() {
    local p
    for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null; done
    wait 2>/dev/null
    "$CPU_LOAD" stop "$BOX_NAME" >/dev/null 2>&1
    # The cameras this test made: the box's server holds none of ours afterwards.
    local id
    for id in $(api GET ec2/getCamerasEx | jq -r '.[] | select(.mac | startswith("92-61")) | .id'); do
        api POST ec2/removeResource -H 'Content-Type: application/json' -d "{\"id\": \"$id\"}" >/dev/null
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# api METHOD PATH [CURL ARG...]: the body of the reply (signed in as the API user).
api() {
    local method=$1 path=$2
    shift 2
    box_host_exec curl -sk --max-time 15 -u "$QUARVEL_STANDIN_AUTH" -X "$method" "$@" \
        "$QUARVEL_STANDIN_SERVER/$path"
}
# The virtual cameras as "MAC STATUS" lines.
cameras() {
    api GET ec2/getCamerasEx | jq -r '.[] | select(.mac | startswith("92-61")) | "\(.mac) \(.status)"'
}
online_count() { cameras | grep -c ' Online$'; }
# wait_online N: waits up to 15 s until exactly N virtual cameras are Online.
wait_online() {
    local _
    for _ in $(seq 30); do
        [[ $(online_count) == "$1" ]] && return 0
        sleep 0.5
    done
    return 1
}
# fennick NAME COUNT [ENV...]: starts the camera tool stand-in on the host side with the argument
# vector the benchmark builds; its pid goes to $fennick_pid, its output to $scratch/NAME.out.
fennick() {
    local name=$1 count=$2
    shift 2
    env "$@" "$QUARVEL_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$FENNICK" \
        "--local-interface=$HOST_IP" --pts --fps-primary 30 --fps-secondary 7 \
        "files=\"$scratch/high.ts\";secondary-files=\"$scratch/low.ts\";count=$count" \
        --unloop-pts --shift-pts-primary-period-us 10033334 --shift-pts-secondary-period-us 10000000 \
        --frame-log "$scratch/$name.frames" >"$scratch/$name.out" 2>&1 &
    fennick_pid=$!
    started+=("$fennick_pid")
}

# --- The camera tool stand-in.
fennick first 3
first=$fennick_pid
if wait_online 3; then pass "the server lists the 3 announced cameras Online"; else
    fail "the server lists the 3 announced cameras Online" "$(cameras)" "$(cat "$scratch/first.out")"
fi
expect_eq "their MACs" "92-61-00-00-00-01 92-61-00-00-00-02 92-61-00-00-00-03" \
    "$(cameras | cut -d' ' -f1 | paste -sd' ')"
expect_eq "they are offered on the host side" "tcp://$HOST_IP:4985/92-61-00-00-00-02" \
    "$(api GET ec2/getCamerasEx | jq -r '.[] | select(.mac == "92-61-00-00-00-02") | .url')"

# The next load test: its tool starts before the previous one has said goodbye.
fennick second 5
second=$fennick_pid
wait_online 5
kill -TERM "$first"
wait "$first"
expect_eq "the first tool ends with status 0 on SIGTERM" 0 $?
sleep 1
expect_eq "all 5 cameras of the next tool stay Online after the first tool's goodbye" 5 "$(online_count)"
kill -TERM "$second"
wait "$second"
expect_eq "the second tool ends with status 0 on SIGTERM" 0 $?
expect_eq "after its goodbye every camera is Offline" "0 5" \
    "$(online_count) $(cameras | grep -c ' Offline$')"
if grep -q 'withdrawn: 5 camera(s) Offline' "$scratch/second.frames"; then
    pass "the frame log records the tool's events"
else
    fail "the frame log records the tool's events" "$(cat "$scratch/second.frames")"
fi

fennick silent 2 QUARVEL_STANDIN_FENNICK_FAULT=no-cameras
sleep 2
expect_eq "no-cameras announces nothing" 0 "$(online_count)"
kill -TERM "$fennick_pid"
wait "$fennick_pid"
expect_eq "a tool without cameras also ends with status 0 on SIGTERM" 0 $?
# A crash says no goodbye: its cameras stay Online until their lease runs out (15 s).
fennick crash 2 QUARVEL_STANDIN_FENNICK_FAULT=exit@1s:3
wait "$fennick_pid"
expect_eq "exit@1s:3 ends the tool with status 3" 3 $?
expect_eq "the crashed tool's cameras are still Online" 2 "$(online_count)"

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
