#!/usr/bin/env bash
# E2E test of the media path's first half on the simulated box, without quarvel: the real camera
# tool on the host side and the box's server stand-in. The server discovers the cameras and lists
# them Online within seconds, and Offline within seconds after the tool stops; recording fills
# real archive files at the stream's bitrate, its recorded period starts when recording was
# enabled; the recorded timestamps grow by one frame interval across the file's seam when the tool
# unloops them, and when the server does it (the settings override), and jump back when nobody
# does. Leaves the default server as bring-up made it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
FENNICK=$QUARVEL_DIST_DIR/tools/bin/fennick
HIGH=$QUARVEL_DIST_DIR/high.ts
LOW=$QUARVEL_DIST_DIR/low.ts
PRIMARY_MAC=92-61-00-00-00-01
FRAME_US=33333
PERIOD_US=10033334
COUNT=3

scratch=$(mktemp -d)
fennick_pid=
cleanup() {
    stop_fennick
    box_exec rm -f "$BOX_VMS_INI_DIR/zv_streaming.ini"
    qv_restore_default_server
    rm -rf "$scratch"
}
trap cleanup EXIT

# start_fennick NAME [ARG...]: the camera tool with the runner's argument vector for $COUNT
# cameras on the host side's address, its output in $scratch/NAME.out.
start_fennick() {
    local name=$1
    shift
    # host-exec replaces itself by the tool, so the background job's pid becomes the tool's.
    (exec "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$FENNICK" "--local-interface=$HOST_IP" --pts \
        --fps-primary 30 --fps-secondary 7 "files=\"$HIGH\";secondary-files=\"$LOW\";count=$COUNT" \
        "$@" >"$scratch/$name.out" 2>&1) &
    fennick_pid=$!
}

stop_fennick() {
    [[ -n $fennick_pid ]] || return 0
    kill -TERM "$fennick_pid" 2>/dev/null
    wait "$fennick_pid" 2>/dev/null
    fennick_pid=
}

# live_cameras: how many of the tool's cameras the server lists Online or Recording.
live_cameras() {
    qv_api GET ec2/getCamerasEx |
        jq '[.[] | select((.mac | startswith("92-61")) and (.status == "Online" or .status == "Recording"))] | length'
}

# wait_live_count COUNT LIMIT_S: waits until live_cameras is COUNT; prints the seconds it took.
wait_live_count() {
    local want=$1 start=$SECONDS
    while ((SECONDS - start <= $2)); do
        [[ $(live_cameras) == "$want" ]] && { echo $((SECONDS - start)); return 0; }
        sleep 0.5
    done
    return 1
}

now_ms() { date +%s%3N; }

# index_lines QUALITY MAC: every line of the camera's recording index, oldest chunk first.
index_lines() {
    box_exec sh -c 'for f in $(ls /mnt/storage/*/"$1"/"$2"/*.index 2>/dev/null | sort -t/ -k7 -n); do
        cat "$f"; done' _ "$1" "$2"
}

# pts_steps SINCE_MS: the steps between consecutive recorded timestamps of the primary stream of
# the first camera, over the frames that arrived at or after SINCE_MS.
pts_steps() {
    index_lines hi_quality "$PRIMARY_MAC" |
        awk -v since="$1" 'NF == 5 && $1 >= since { if (seen) print $2 - last; last = $2; seen = 1 }'
}

# expect_seam_steps NAME SINCE_MS continuous|jump: the recorded steps since SINCE_MS cover a
# seam of the file and are all one frame interval, or one of them goes back.
expect_seam_steps() {
    local steps off back span
    steps=$(pts_steps "$2")
    span=$(awk '{ s += $1 } END { print s + 0 }' <<<"$steps")
    off=$(awk -v f=$FRAME_US '$1 < f - 2 || $1 > f + 2' <<<"$steps" | head -3 | tr '\n' ' ')
    back=$(awk '$1 < 0' <<<"$steps" | head -1)
    if [[ $3 == continuous ]]; then
        if ((span > PERIOD_US)) && [[ -z $off ]]; then
            pass "$1"
        else
            fail "$1" "span ${span} us (must exceed one repetition); steps off one frame: ${off:-none}"
        fi
    elif [[ -n $back ]]; then
        pass "$1"
    else
        fail "$1" "no step back in $(wc -l <<<"$steps") steps (span $span us)"
    fi
}

enable_recording() {
    local id
    id=$(qv_api GET ec2/getCamerasEx | jq -r --arg mac "$PRIMARY_MAC" '.[] | select(.mac == $mac) | .id')
    qv_api POST ec2/saveCameraUserAttributes -H 'Content-Type: application/json' --data "$(
        jq -cn --arg id "$id" '{cameraId: $id, scheduleEnabled: true, scheduleTasks:
            [range(1; 8) | {startTime: 0, endTime: 86400, dayOfWeek: ., fps: 30,
            recordingType: "RT_Always", streamQuality: "normal"}]}')" >/dev/null
    CAMERA_ID=$id
}

# A fresh server: no cameras and no archive from earlier tests.
fresh_server() {
    qv_default_server_present || return 1
    box_exec "/etc/init.d/$BOX_VMS_SERVICE" stop >/dev/null 2>&1
    box_exec sh -c 'rm -f "$1/var/cameras.json"
        find /mnt/storage -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +' \
        _ "/opt/$BOX_VMS_CUSTOMIZATION/corvane"
    box_exec "/etc/init.d/$BOX_VMS_SERVICE" start >/dev/null 2>&1
}

fresh_server || { echo "FAILED - the default server could not be started"; exit 1; }

# --- discovery, going live, recording, the tool unlooping -----------------------------------
start_fennick unlooped --unloop-pts --shift-pts-primary-period-us "$PERIOD_US" \
    --shift-pts-secondary-period-us 10000000
if took=$(wait_live_count "$COUNT" 15); then
    pass "$COUNT cameras are discovered and go Online ($took s)"
else
    fail "$COUNT cameras are discovered and go Online within 15 s" "live: $(live_cameras)" \
        "$(cat "$scratch/unlooped.out")"
fi
enabled_ms=$(now_ms)
enable_recording
sleep 13
periods=$(qv_api GET "ec2/recordedTimePeriods?cameraId=$CAMERA_ID")
start_ms=$(jq '[.reply[].periods[].startTimeMs | tonumber] | min' <<<"$periods")
if [[ $start_ms =~ ^[0-9]+$ ]] && ((start_ms - enabled_ms <= 1000 && enabled_ms - start_ms <= 1000)); then
    pass "the recorded period starts within 1 s of enabling recording ($((start_ms - enabled_ms)) ms)"
else
    fail "the recorded period starts within 1 s of enabling recording" "enabled $enabled_ms" "$periods"
fi
expect_seam_steps "the tool's unlooped timestamps are recorded one frame apart across the seam" \
    "$enabled_ms" continuous

# The archive grows at the stream's rate: the video bytes of one repetition of the file over its
# period, against the recorded bytes over the recorded time.
file_rate=$(ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$HIGH" |
    awk -v p=$PERIOD_US '{ s += $1 } END { printf "%d", s / (p / 1e6) }')
recorded=$(box_exec sh -c 'cat /mnt/storage/*/hi_quality/"$1"/*.chunk | wc -c' _ "$PRIMARY_MAC")
recorded_rate=$(index_lines hi_quality "$PRIMARY_MAC" |
    awk -v bytes="$recorded" 'NF == 5 { if (!first) first = $1; last = $1 }
        END { if (last > first) printf "%d", bytes / ((last - first) / 1000) }')
if [[ -n $recorded_rate ]] && ((recorded_rate * 10 >= file_rate * 9 && recorded_rate * 10 <= file_rate * 11)); then
    pass "the archive grows at the stream's bitrate ($recorded_rate B/s, the file $file_rate B/s)"
else
    fail "the archive grows at the stream's bitrate within 10 %" \
        "recorded ${recorded_rate:-nothing} B/s ($recorded bytes), the file $file_rate B/s"
fi
secondary=$(box_exec sh -c 'cat /mnt/storage/*/low_quality/"$1"/*.chunk 2>/dev/null | wc -c' _ "$PRIMARY_MAC")
if ((secondary > 0)); then pass "the secondary stream is recorded too"; else fail "the secondary stream is recorded too"; fi

stop_fennick
if took=$(wait_live_count 0 10); then
    pass "the cameras go Offline after the tool stops ($took s)"
else
    fail "the cameras go Offline within 10 s after the tool stops" "live: $(live_cameras)"
fi

# --- a looping tool: the timestamps jump back, unless the server unloops them ----------------
start_fennick looping
wait_live_count "$COUNT" 15 >/dev/null || fail "the looping tool's cameras go Online" "$(cat "$scratch/looping.out")"
since=$(now_ms)
sleep 12
expect_seam_steps "without the override, looping timestamps are recorded as they come" "$since" jump
stop_fennick
wait_live_count 0 10 >/dev/null

box_exec "/etc/init.d/$BOX_VMS_SERVICE" stop >/dev/null 2>&1
# A quarvel run before this one removes the settings dir when it leaves it empty.
box_exec sh -c 'install -d -m 755 -o "$3" "$1" &&
    printf "enableTimeCorrection=0\nunloopCameraPtsWithModulus=%s\n" "$2" >"$1/zv_streaming.ini"' \
    _ "$BOX_VMS_INI_DIR" "$PERIOD_US" "$BOX_VMS_SERVER_USER"
box_exec "/etc/init.d/$BOX_VMS_SERVICE" start >/dev/null 2>&1
start_fennick server-unlooped
wait_live_count "$COUNT" 15 >/dev/null ||
    fail "the cameras go Online for the server's unlooping" "$(cat "$scratch/server-unlooped.out")"
since=$(now_ms)
sleep 12
expect_seam_steps "with the override, the server unloops the looping timestamps" "$since" continuous
stop_fennick

checks_summary
