#!/usr/bin/env bash
# E2E test of the server stand-in (testbed/corvane) in the shared simulated box: the default
# installation made at bring-up, the installation variants (two installations, a customization with
# a blank and a single quote, a server run by root, installed but not running), the init script's
# start and stop, the HTTPS API seen from the host side (login, 401s, storages "beingChecked" then
# ready, tokens across a restart), a camera on the host side (testbed/tools/ts_http_camera)
# found by discovery, pulled, recorded and gone Offline when it stops, fault switches, the settings
# override's bind mount, and uninstalling. Leaves the default installation as it found it and removes every variant.
# Run by CTest through quarvel_add_box_test (needs QUARVEL_BOX_ENV); exits 1 when any check fails.
set -uo pipefail
# shellcheck source=tests/e2e/lib/box.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/box.sh"
# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"
box_load || exit 1
: "${QUARVEL_SOURCE_DIR:?}" "${QUARVEL_BINARY_DIR:?}"
CORVANE_DIR=$QUARVEL_SOURCE_DIR/testbed/corvane
export QUARVEL_CORVANE_BIN=$QUARVEL_BINARY_DIR/testbed/corvane/corvane


# Another test may have removed the default installation: put it back, with the same credentials.
if [[ -z ${BOX_VMS_SERVICE:-} ]] || ! box_exec test -e "/etc/init.d/$BOX_VMS_SERVICE"; then
    QUARVEL_BINARY_DIR=$QUARVEL_BINARY_DIR "$CORVANE_DIR/install-default" "$BOX_NAME" >/dev/null ||
        { echo "FAILED - the default installation could not be put back"; exit 1; }
    box_load || exit 1
fi

# The variants of this test: a blank and a single quote in one name, and one never started.
ODD="qv e2e'x"
STOPPED=qvstopped
DEFAULT_DIR=/opt/$BOX_VMS_CUSTOMIZATION/corvane
DEFAULT_SCRIPT=/etc/init.d/$BOX_VMS_SERVICE
scratch=$(mktemp -d)
camera_pid=
stop_camera() {
    if [[ -n $camera_pid ]]; then
        kill -TERM "$camera_pid" 2>/dev/null
        wait "$camera_pid" 2>/dev/null
        camera_pid=
    fi
}
cleanup() {
    stop_camera
    "$CORVANE_DIR/uninstall" "$BOX_NAME" --customization "$ODD" >/dev/null 2>&1
    "$CORVANE_DIR/uninstall" "$BOX_NAME" --customization "$STOPPED" >/dev/null 2>&1
    box_exec rm -f "$DEFAULT_DIR/etc/standin-faults.json"
    # The override's dismount removes the settings directory; the installation had one.
    box_exec bash -c 'if mountpoint -q "$1"; then umount "$1"; fi
        install -d -m 755 -o "$2" -g "$2" "$1"' _ "$BOX_VMS_INI_DIR" "$BOX_VMS_SERVER_USER"
    box_exec "$DEFAULT_SCRIPT" start >/dev/null 2>&1
    rm -rf "$scratch"
}
trap cleanup EXIT

# api PORT METHOD PATH [CURL ARG...]: prints the body, a line feed and the status.
api() {
    local port=$1 method=$2 path=$3
    shift 3
    box_host_exec curl -sk --max-time 15 -X "$method" -w '\n%{http_code}' "$@" \
        "https://$BOX_IP:$port/$path"
}
status_of() { tail -n1 <<<"$1"; }
body_of() { sed '$d' <<<"$1"; }
# json FILTER: a jq filter on standard input, raw output.
json() { jq -r "$1" 2>&1; }
login() { # PORT USER PASSWORD: prints the token
    body_of "$(api "$1" POST rest/v2/login/sessions --data-urlencode "username=$2" \
        --data-urlencode "password=$3")" | json .token
}
# pids of corvane whose working directory is DIR/bin (the way the benchmark finds its server)
server_pid() {
    box_exec bash -c 'for p in $(pidof corvane); do
        [ "$(readlink -f /proc/$p/cwd)" = "$(readlink -f "$1/bin")" ] && echo "$p"; done; true' _ "$1"
}
# Writes the fault switches of installation DIR through a rename (noticed at once).
set_faults() {
    box_exec bash -c 'printf "%s\n" "$2" >"$1/etc/standin-faults.json.new" &&
        chmod 644 "$1/etc/standin-faults.json.new" &&
        mv "$1/etc/standin-faults.json.new" "$1/etc/standin-faults.json"' _ "$1" "$2"
}
# storage_status PORT TOKEN: the storageStatus of the first storage
storage_status() {
    body_of "$(api "$1" GET 'rest/v2/servers/this/storages/*/status' -H "Authorization: Bearer $2")" |
        json '.[0].storageStatus'
}

# --- the default installation -----------------------------------------------------------------
expect_eq "the box lists the default init script" "$BOX_VMS_SERVICE" \
    "$(box_exec sh -c 'cd /etc/init.d; ls *-corvane')"
expect_eq "corvane.conf names the port" "port=$BOX_VMS_PORT" \
    "$(box_exec grep '^port=' "$DEFAULT_DIR/etc/corvane.conf")"
pid=$(server_pid "$DEFAULT_DIR")
expect_match "a process named corvane works in bin/" '^[0-9]+$' "$pid"
uid=$(box_exec sh -c "grep -o 'Uid:\s\+[0-9]\+' /proc/$pid/status | grep -o '[0-9]\+'")
expect_match "the server runs as a non-root user" '^[1-9][0-9]*$' "$uid"
user=$(box_exec id -u "$uid" -n)
expect_eq "the server user's settings directory exists" "$BOX_VMS_INI_DIR" \
    "$(box_exec bash -c "d=\$(eval echo ~$user)/.config/zv_ini; test -d \"\$d\" && echo \"\$d\"")"

# --- the API from the host side -----------------------------------------------------------------
out=$(api "$BOX_VMS_PORT" GET api/ping)
expect_eq "ping answers 200" 200 "$(status_of "$out")"
expect_eq "ping's error is the text 0" true "$(body_of "$out" | json '.error == "0"')"
out=$(api "$BOX_VMS_PORT" GET api/moduleInformation)
expect_match "moduleInformation names a four-part version" '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$' \
    "$(body_of "$out" | json .reply.version)"
out=$(api "$BOX_VMS_PORT" POST rest/v2/login/sessions --data-urlencode "username=$BOX_VMS_USER" \
    --data-urlencode "password=wrong$BOX_VMS_PASSWORD")
expect_eq "a wrong password gets 401" 401 "$(status_of "$out")"
token=$(login "$BOX_VMS_PORT" "$BOX_VMS_USER" "$BOX_VMS_PASSWORD")
expect_match "the right password gets a token" '^[0-9a-f]{32,}$' "$token"
out=$(api "$BOX_VMS_PORT" GET ec2/getCamerasEx -H "Authorization: Bearer $token")
expect_eq "the token opens ec2/getCamerasEx" 200 "$(status_of "$out")"
out=$(api "$BOX_VMS_PORT" GET ec2/getCamerasEx -H "Authorization: Bearer x$token")
expect_eq "a wrong token gets 401" 401 "$(status_of "$out")"
out=$(api "$BOX_VMS_PORT" GET api/ping -H 'X-Broken header: x')
expect_eq "a malformed request gets 400" 400 "$(status_of "$out")"

# A camera on the host side, as the virtual camera tool offers them: discovery finds it, and its
# stream makes it Online.
mac=92-61-00-00-00-01
# host-exec runs it in place (exec), so its pid is the camera's.
"$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$QUARVEL_BINARY_DIR/testbed/tools/ts_http_camera" \
    --address "$HOST_IP" \
    --mac "$mac" --file "$QUARVEL_SOURCE_DIR/tests/support/media/testsrc_64x48_25f_gop10.ts" \
    --discovery --seconds 600 >"$scratch/camera.out" 2>&1 &
camera_pid=$!
for _ in $(seq 50); do
    grep -q ready "$scratch/camera.out" && break
    sleep 0.1
done
expect_eq "the host-side camera listens" ready "$(cat "$scratch/camera.out")"
# cameras_json FILTER: a jq filter on the camera list
cameras_json() {
    body_of "$(api "$BOX_VMS_PORT" GET ec2/getCamerasEx -H "Authorization: Bearer $token")" |
        json "$1"
}
found=
for _ in $(seq 50); do
    found=$(cameras_json ".[] | select(.mac == \"$mac\") | \"\(.name) \(.url) \(.status)\"")
    [[ $found == *Online ]] && break
    sleep 0.2
done
expect_eq "discovery finds the camera, and its frames make it Online" \
    "FennickLive tcp://$HOST_IP:4985/$mac Online" "$found"

# The camera as the benchmark registers it, with recording on.
out=$(api "$BOX_VMS_PORT" POST ec2/saveCamera -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "{\"status\": \"Online\", \"mac\": \"$mac\",
    \"physicalId\": \"$mac\", \"name\": \"FennickLive\", \"model\": \"FennickLive\",
    \"url\": \"tcp://$HOST_IP:4985/$mac\", \"typeId\": \"{f9c03047-72f1-4c04-a929-8538343b6642}\"}")
camera=$(body_of "$out" | json .id | tr -d '{}')
expect_match "saveCamera answers the camera's id in braces" '^\{[0-9a-f-]{36}\}$' "{$camera}"
tasks=$(jq -cn --arg id "$camera" '{cameraId: $id, scheduleEnabled: true, scheduleTasks:
    [range(1; 8) | {startTime: 0, endTime: 86400, dayOfWeek: ., fps: 30,
    recordingType: "RT_Always", streamQuality: "normal"}]}')
out=$(api "$BOX_VMS_PORT" POST ec2/saveCameraUserAttributes -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "$tasks")
expect_eq "saveCameraUserAttributes takes the schedule" 200 "$(status_of "$out")"

# --- restart through the init script: the token stays valid, archives are real files ----------
pid_before=$(server_pid "$DEFAULT_DIR")
if box_exec "$DEFAULT_SCRIPT" stop; then pass "init script stop"; else fail "init script stop"; fi
expect_eq "stop waits for the process to end" "" "$(server_pid "$DEFAULT_DIR")"
expect_match "the server logged its clean stop" 'stopped$' \
    "$(box_exec tail -n1 "$DEFAULT_DIR/var/log/corvane.log")"
if box_exec "$DEFAULT_SCRIPT" start; then pass "init script start"; else fail "init script start"; fi
pid_after=$(server_pid "$DEFAULT_DIR")
if [[ -n $pid_after && $pid_after != "$pid_before" ]]; then
    pass "start runs a new server process"
else
    fail "start runs a new server process" "before: $pid_before, after: $pid_after"
fi
out=$(api "$BOX_VMS_PORT" GET ec2/getCamerasEx -H "Authorization: Bearer $token")
expect_eq "the token survives a restart" 200 "$(status_of "$out")"
expect_eq "the camera survives a restart" "$mac" "$(body_of "$out" | json '.[0].mac')"
for _ in $(seq 100); do
    [[ $(storage_status "$BOX_VMS_PORT" "$token") == none ]] && break
    sleep 0.2
done
sid=$(body_of "$(api "$BOX_VMS_PORT" GET 'rest/v2/servers/this/storages/*/status' \
    -H "Authorization: Bearer $token")" | json '.[0].serverId' | tr -d '{}')
# wait_camera_status STATUS: waits up to 10 s until the camera $mac shows STATUS; prints the last
# status seen.
wait_camera_status() {
    local status= _
    for _ in $(seq 50); do
        status=$(cameras_json ".[] | select(.mac == \"$mac\") | .status")
        [[ $status == "$1" ]] && break
        sleep 0.2
    done
    echo "$status"
}

# The camera comes back after the restart and records: its chunk and index are written within a
# second or two.
expect_eq "the camera records after the restart" Recording "$(wait_camera_status Recording)"
for _ in $(seq 50); do
    box_exec sh -c "ls /mnt/storage/$sid/hi_quality/$mac/ 2>/dev/null | grep -q index" && break
    sleep 0.2
done
sleep 1
out=$(api "$BOX_VMS_PORT" GET "ec2/recordedTimePeriods?cameraId=$camera" \
    -H "Authorization: Bearer $token")
# (The first period may be the short one recorded before the restart.)
expect_match "recordedTimePeriods lists the recording, still going on" '^[0-9]{13} -1$' \
    "$(body_of "$out" | json '.reply[0].periods | "\(.[0].startTimeMs) \(.[-1].durationMs)"')"
expect_match "the index starts with a key frame, its wallMs the chunk's name" '^ok K$' \
    "$(box_exec sh -c 'cd "$1" && f=$(ls *.index | head -n1) && read -r wall _ offset _ key <"$f" &&
        [ "$wall.index" = "$f" ] && [ "$offset" = 0 ] && echo "ok $key"' _ \
        "/mnt/storage/$sid/hi_quality/$mac")"
expect_match "the chunk holds H.264 access units" '^0000000109|^00000001(67|09)' \
    "$(box_exec sh -c 'cd "$1" && od -An -tx1 -N5 "$(ls *.chunk | head -n1)" | tr -d " \n"' _ \
        "/mnt/storage/$sid/hi_quality/$mac")"
# A camera that stops sending goes Offline a few seconds later.
stop_camera
expect_eq "the camera goes Offline once its frames stop" Offline "$(wait_camera_status Offline)"
# The deletion command of the benchmark, as root in the box.
box_exec sh -c "rm -rf -- '/mnt/storage/$sid'*.zvdb '/mnt/storage/$sid'"
expect_eq "clearing the archive leaves none of the server's files" "" \
    "$(box_exec sh -c "ls -d /mnt/storage/$sid* 2>/dev/null")"
api "$BOX_VMS_PORT" POST ec2/removeResource -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data "{\"id\": \"$camera\"}" >/dev/null

# --- fault switches ------------------------------------------------------------------------------
set_faults "$DEFAULT_DIR" '{"replyStatus": {"api/getTime": 500}, "pingErrorAsNumber": true}'
expect_eq "replyStatus makes api/getTime answer 500" 500 \
    "$(status_of "$(api "$BOX_VMS_PORT" GET api/getTime -H "Authorization: Bearer $token")")"
expect_eq "pingErrorAsNumber makes ping's error a number" true \
    "$(body_of "$(api "$BOX_VMS_PORT" GET api/ping)" | json '.error == 0')"
set_faults "$DEFAULT_DIR" '{"stopFails": true}'
box_exec "$DEFAULT_SCRIPT" stop 2>/dev/null
rc=$?
if [[ $rc -ne 0 && -n $(server_pid "$DEFAULT_DIR") ]]; then
    pass "stopFails makes stop fail and leaves the server running"
else
    fail "stopFails makes stop fail and leaves the server running" "exit status $rc"
fi
set_faults "$DEFAULT_DIR" '{}'
expect_eq "with the switches off api/getTime answers again" 200 \
    "$(status_of "$(api "$BOX_VMS_PORT" GET api/getTime -H "Authorization: Bearer $token")")"

# --- the settings override: bind mount and dismount in the box's mount namespace ----------------
ini=$BOX_VMS_INI_DIR
box_exec bash -c '
    set -e
    ini=$1 uid=$2 script=$3
    install -m 755 -o "$uid" -d "$ini"
    tmp=$(mktemp -d --suffix -zv_ini); chmod 777 "$tmp"; chown "$uid" "$tmp"
    printf "enableTimeCorrection=0\nunloopCameraPtsWithModulus=10033334\n" >"$tmp/zv_streaming.ini"
    chown "$uid" "$tmp/zv_streaming.ini"
    "$script" stop
    mount -o bind "$tmp" "$ini"
    "$script" start' _ "$ini" "$uid" "$DEFAULT_SCRIPT"
expect_eq "the override is a mount point in the box" "$ini" \
    "$(box_exec awk -v d="$ini" '$2 == d { print $2 }' /proc/mounts)"
expect_match "the restarted server read the override" 'unloopCameraPtsWithModulus=10033334' \
    "$(box_exec grep setting "$DEFAULT_DIR/var/log/corvane.log" | tail -n2)"
expect_match "the restarted server unloops camera timestamps" 'period of 10033334 us$' \
    "$(box_exec grep unlooping "$DEFAULT_DIR/var/log/corvane.log" | tail -n1)"
box_exec bash -c 'umount "$1" && rm -rf "$(dirname "$(mktemp --dry-run)")"/tmp.*"-zv_ini" "$1"' _ "$ini"
expect_eq "the dismount leaves no mount" "" \
    "$(box_exec awk -v d="$ini" '$2 == d { print $2 }' /proc/mounts)"
if grep -q " $ini " /proc/mounts; then
    fail "the override never shows on the host"
else
    pass "the override never shows on the host"
fi

# --- variants: a second installation run by root, with an odd name; one not running -------------
if "$CORVANE_DIR/install" "$BOX_NAME" --customization "$ODD" --port 7011 --as-root \
    --version 4.4.0.1 --storage-check-seconds 6 --env-file "$scratch/odd.env" >/dev/null; then
    pass "install of a second server, with a blank and a quote in its name"
else
    fail "install of a second server, with a blank and a quote in its name"
fi
# shellcheck disable=SC1091
odd_password=$(source "$scratch/odd.env" && echo "$BOX_VMS_PASSWORD")
odd_token=$(login 7011 admin "$odd_password")
expect_eq "the new server starts with storages being checked" beingChecked \
    "$(storage_status 7011 "$odd_token")"
if "$CORVANE_DIR/install" "$BOX_NAME" --customization "$STOPPED" --port 7012 --no-start \
    --env-file "$scratch/stopped.env" >/dev/null; then
    pass "install without start"
else
    fail "install without start"
fi
expect_eq "the box lists three init scripts" \
    "$BOX_VMS_SERVICE|$ODD-corvane|$STOPPED-corvane" \
    "$(box_exec sh -c 'cd /etc/init.d; ls *-corvane' | sort | paste -sd'|')"
odd_pid=$(server_pid "/opt/$ODD/corvane")
expect_eq "the odd-named server runs as root" 0 \
    "$(box_exec sh -c "grep -o 'Uid:\s\+[0-9]\+' /proc/$odd_pid/status | grep -o '[0-9]\+'")"
if box_exec test -d /etc/zv_ini; then
    pass "root's settings directory exists"
else
    fail "root's settings directory exists"
fi
expect_eq "the configured version is reported" 4.4.0.1 \
    "$(body_of "$(api 7011 GET api/moduleInformation)" | json .reply.version)"
expect_eq "the not-started installation has no process" "" "$(server_pid "/opt/$STOPPED/corvane")"
box_exec "/etc/init.d/$STOPPED-corvane" status >/dev/null
expect_eq "its init script's status says not running" 3 "$?"
state=
for _ in $(seq 100); do
    state=$(storage_status 7011 "$odd_token")
    [[ $state == none ]] && break
    sleep 0.2
done
expect_eq "the storages are initialized after the check" none "$state"
box_exec "/etc/init.d/$ODD-corvane" restart
expect_eq "a token of the odd-named server survives its restart" 200 \
    "$(status_of "$(api 7011 GET ec2/getCamerasEx -H "Authorization: Bearer $odd_token")")"

"$CORVANE_DIR/uninstall" "$BOX_NAME" --customization "$ODD" >/dev/null
"$CORVANE_DIR/uninstall" "$BOX_NAME" --customization "$STOPPED" >/dev/null
expect_eq "uninstall leaves only the default installation" "$BOX_VMS_SERVICE" \
    "$(box_exec sh -c 'cd /etc/init.d; ls *-corvane')"
expect_eq "uninstall leaves no server process behind" "" "$(server_pid "/opt/$ODD/corvane")"
expect_eq "uninstall removes the install directories" "" \
    "$(box_exec sh -c "ls -d '/opt/$STOPPED' \"/opt/$ODD\" 2>/dev/null")"

checks_summary "corvane stand-in"
