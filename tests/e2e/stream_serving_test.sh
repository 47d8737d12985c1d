#!/usr/bin/env bash
# E2E test of the media path's second half on the simulated box, without quarvel: the real camera
# tool feeds the box's server stand-in, and Debian's ffprobe reads the camera's live stream and its
# recording (from a few seconds after recording started, and from a position not recorded yet)
# over rtsps:// with RTP interleaved on the TLS connection. Every frame is H.264, one 30 fps frame interval (3000 ticks of 90 kHz) after the
# previous one. A request without credentials is refused with 401.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
FENNICK=$QUARVEL_DIST_DIR/tools/bin/fennick
PRIMARY_MAC=92-61-00-00-00-01
FRAMES=90

scratch=$(mktemp -d)
fennick_pid=
cleanup() {
    if [[ -n $fennick_pid ]]; then
        kill -TERM "$fennick_pid" 2>/dev/null
        wait "$fennick_pid" 2>/dev/null
    fi
    qv_restore_default_server
    rm -rf "$scratch"
}
trap cleanup EXIT

# A fresh server: no cameras and no archive from earlier tests.
box_exec "/etc/init.d/$BOX_VMS_SERVICE" stop >/dev/null 2>&1
box_exec sh -c 'rm -f "$1/var/cameras.json"
    find /mnt/storage -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +' \
    _ "/opt/$BOX_VMS_CUSTOMIZATION/corvane"
box_exec "/etc/init.d/$BOX_VMS_SERVICE" start >/dev/null 2>&1

# Unlooped by the tool, so that every step is one frame interval, across the file's seams too.
(exec "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$FENNICK" "--local-interface=$HOST_IP" --pts \
    --fps-primary 30 --fps-secondary 7 --unloop-pts --shift-pts-primary-period-us 10033334 \
    --shift-pts-secondary-period-us 10000000 \
    "files=\"$QUARVEL_DIST_DIR/high.ts\";secondary-files=\"$QUARVEL_DIST_DIR/low.ts\";count=1" \
    >"$scratch/fennick.out" 2>&1) &
fennick_pid=$!

camera_json() {
    qv_api GET ec2/getCamerasEx | jq -c --arg mac "$PRIMARY_MAC" '.[] | select(.mac == $mac)'
}
for _ in $(seq 30); do
    [[ $(camera_json | jq -r .status) == Online ]] && break
    sleep 0.5
done
camera_id=$(camera_json | jq -r '.id')
[[ -n $camera_id ]] || { fail "the camera goes Online" "$(cat "$scratch/fennick.out")"; checks_summary; }
qv_api POST ec2/saveCameraUserAttributes -H 'Content-Type: application/json' --data "$(
    jq -cn --arg id "$camera_id" '{cameraId: $id, scheduleEnabled: true, scheduleTasks:
        [range(1; 8) | {startTime: 0, endTime: 86400, dayOfWeek: ., fps: 30,
        recordingType: "RT_Always", streamQuality: "normal"}]}')" >/dev/null
recording_from=$(date +%s%3N)

credentials="$(jq -rn --arg u "$BOX_VMS_USER" '$u | @uri'):$(jq -rn --arg p "$BOX_VMS_PASSWORD" '$p | @uri')"
path="${camera_id//[\{\}]/}?quarvel_stream_id=1&stream=0"

# probe NAME URL: the first $FRAMES video packets as "codec" then "pts" lines, in $scratch/NAME.*
probe() {
    box_host_exec timeout 60 ffprobe -v error -rtsp_transport tcp -read_intervals "%+#$FRAMES" \
        -select_streams v:0 -show_entries stream=codec_name:packet=pts -of csv=p=0 "$2" \
        >"$scratch/$1.out" 2>"$scratch/$1.err"
}

# expect_frames NAME WHAT: the probe found H.264 and $FRAMES packets 3000 ticks apart (ffmpeg
# gives the first packet no timestamp).
expect_frames() {
    local out=$scratch/$1.out steps off
    steps=$(grep -E '^[0-9]+$' "$out" | awk 'NR > 1 { print $1 - last } { last = $1 }')
    off=$(grep -vxc 3000 <<<"$steps")
    if grep -qx h264 "$out" && (($(wc -l <<<"$steps") >= FRAMES - 2)) && ((off == 0)); then
        pass "$2: $FRAMES H.264 frames 3000 ticks apart"
    else
        fail "$2: $FRAMES H.264 frames 3000 ticks apart" "steps off 3000: $off" \
            "$(head -c 2000 "$out")" "$(head -c 2000 "$scratch/$1.err")"
    fi
}

probe live "rtsps://$credentials@$BOX_IP:$BOX_VMS_PORT/$path"
expect_frames live "ffprobe reads the live stream"

# probe_archive NAME POS WHAT MIN_S: ffprobe reads the archive from POS, all frames one interval
# apart, and it takes at least MIN_S seconds (real-time pace, and any wait for the recording).
probe_archive() {
    local started=$SECONDS
    probe "$1" "rtsps://$credentials@$BOX_IP:$BOX_VMS_PORT/$path&pos=$2"
    expect_frames "$1" "ffprobe reads the archive $3"
    if ((SECONDS - started >= $4)); then
        pass "$1: it takes at least $4 s ($((SECONDS - started)) s for $FRAMES frames)"
    else
        fail "$1: it takes at least $4 s" "$FRAMES frames in $((SECONDS - started)) s"
    fi
}

sleep 6
probe_archive archive $((recording_from + 3000)) "from 3 s after recording began" 2
# A position the recording has not reached yet: the session waits for it, then plays.
probe_archive ahead $(($(date +%s%3N) + 3000)) "from 3 s ahead" 5

probe anonymous "rtsps://$BOX_IP:$BOX_VMS_PORT/$path"
if grep -q '401 Unauthorized' "$scratch/anonymous.err"; then
    pass "a request without credentials gets 401"
else
    fail "a request without credentials gets 401" "$(cat "$scratch/anonymous.err")"
fi

checks_summary
