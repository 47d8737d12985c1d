#!/usr/bin/env bash
# E2E test of a quarvel run up to the load tests, on the simulated box with the server stand-in:
# connecting, box facts, finding the server, the API check and login, stopping the server, the
# settings override (also over Telnet, over overrides left stacked by crashed runs), deleting the
# archive (on a storage whose path has a blank; a link in the archive's place is removed, not
# followed), restarting, the RAM report, removing leftover virtual cameras and the storage space
# check; then the exact errors of an old server, a refused login, storages never initialised, a
# failing stop and a storage too small. The runs end before any load test: the camera tool is a
# path that does not exist. Leaves the default server as bring-up made it.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"

STORAGE="/mnt/storage/arch ive"
PRECIOUS=/root/qv-not-an-archive
scratch=$(mktemp -d)
cleanup() {
    qv_restore_default_server
    box_exec rm -rf "$STORAGE" "$PRECIOUS"
    rm -rf "$scratch"
}
trap cleanup EXIT

# The default server, anew, archiving into a directory whose name has a blank.
QUARVEL_VMS_PASSWORD=$BOX_VMS_PASSWORD "$QUARVEL_SOURCE_DIR/testbed/corvane/install" "$BOX_NAME" \
    --customization "$BOX_VMS_CUSTOMIZATION" --port "$BOX_VMS_PORT" --storage "$STORAGE" \
    --binary "$QUARVEL_BINARY_DIR/testbed/corvane/corvane" \
    --env-file "$scratch/corvane.env" >/dev/null || { echo "FAILED - install"; exit 1; }
service=/etc/init.d/$BOX_VMS_SERVICE
pid_file=/run/$BOX_VMS_SERVICE.pid
server_log=/opt/$BOX_VMS_CUSTOMIZATION/corvane/var/log/corvane.log
server_id=$(box_exec sed -n 's/.*"serverId": *"{\([^}]*\)}".*/\1/p' \
    "/opt/$BOX_VMS_CUSTOMIZATION/corvane/var/server.json")

# What an earlier run would have left: archive files and a virtual camera.
box_exec sh -c 'mkdir -p "$1/$2/hi_quality/cam" && echo x >"$1/$2/hi_quality/cam/1.chunk" &&
    echo OLD-ARCHIVE >"$1/$2_media.zvdb" && echo keep >"$1/other.txt" && chown -R "$3" "$1"' _ \
    "$STORAGE" "$server_id" "$BOX_VMS_SERVER_USER"
qv_api POST ec2/saveCamera -H 'Content-Type: application/json' \
    -d '{"physicalId": "92-61-00-00-00-7F", "mac": "92-61-00-00-00-7F", "name": "left over"}' >/dev/null
pid_before=$(box_exec cat "$pid_file")

run=$scratch/run
mkdir -p "$run"
qv_write_conf "$run"
qv_write_ini "$run" "unloopViaFennick=false" "virtualCameraCount=1" \
    "minimumArchiveFreeSpacePerCameraSeconds=1" "fennickBin=/nonexistent/fennick"
qv_run "$run"
expect_eq "the run ends with status 1 before any load test" 1 "$QV_STATUS"
expected="Detected Server installation(s):
    $BOX_VMS_CUSTOMIZATION in /opt/$BOX_VMS_CUSTOMIZATION/corvane (port $BOX_VMS_PORT, pid $pid_before, uid"
expect_contains "the running server is found" "$QV_OUT" "$expected"
expected="REST API basic test is OK.
Server version is 5.1.0.100.
REST API authentication test is OK.
Stopping server...
Server stopped.
Deleting Server video archives...
Server video archives deleted.
Starting Server...
Server started.
Box RAM free after restart: "
expect_contains "the preparation steps are reported in order" "$QV_OUT" "$expected"
expect_contains "the leftover camera is unregistered" "$QV_OUT" \
    "Unregistering all virtual cameras from Server...
All virtual cameras unregistered."
log=$(cat "$run/quarvel.log")
expect_contains "the archive is deleted with quoted paths" "$log" \
    "rm -rf -- '$STORAGE/$server_id'*.zvdb '$STORAGE/$server_id'"
# The restarted server starts a new archive index, so only the old content tells.
listing=$(box_exec sh -c 'cat "$1"/*.zvdb; ls -A "$1"' _ "$STORAGE")
expect_not_contains "the old archive index is gone" "$listing" "OLD-ARCHIVE"
expect_contains "other files stay" "$listing" "other.txt"
if box_exec test -e "$STORAGE/$server_id/hi_quality/cam/1.chunk"; then
    fail "the old recordings are gone"
else
    pass "the old recordings are gone"
fi
pid_after=$(box_exec cat "$pid_file")
if [[ -n $pid_after && $pid_after != "$pid_before" ]] && box_exec kill -0 "$pid_after"; then
    pass "the server was really stopped and started again"
else
    fail "the server was really stopped and started again" "pid before $pid_before, after '$pid_after'"
fi
expect_contains "the restarted server read the override" "$(box_exec grep setting "$server_log")" \
    "setting zv_streaming.unloopCameraPtsWithModulus=10033334"
if box_exec mountpoint -q "$BOX_VMS_INI_DIR"; then
    fail "the override is removed at the end"
else
    pass "the override is removed at the end"
fi
cameras=$(qv_api GET ec2/getCamerasEx)
expect_not_contains "no virtual camera is left" "$cameras" "92-61-00-00-00-7F"
expect_not_contains "no password in the log" "$log" "$BOX_VMS_PASSWORD"

# The server's user, who owns the storage, has put a link in the archive's place, to a directory
# of root's: the deletion, run as root, removes the link and leaves that directory alone.
box_exec sh -c 'mkdir -p "$1" && echo keep >"$1/file"' _ "$PRECIOUS"
box_exec runuser -u "$BOX_VMS_SERVER_USER" -- sh -c 'rm -rf "$1/$2" && ln -s "$3" "$1/$2"' _ \
    "$STORAGE" "$server_id" "$PRECIOUS"
qv_run "$run"
expect_contains "a link in the archive's place: the archive is deleted" "$QV_OUT" \
    "Server video archives deleted."
expect_eq "a link in the archive's place: the directory it led to keeps its file" keep \
    "$(box_exec cat "$PRECIOUS/file")"
if box_exec test -L "$STORAGE/$server_id"; then
    fail "a link in the archive's place: the link is gone"
else
    pass "a link in the archive's place: the link is gone"
fi

# Over Telnet, which has no standard input for the override's file, and with two overrides that
# crashed runs left stacked on the settings dir.
box_exec sh -c 'mkdir -p "$1" && for i in 1 2; do mount -o bind "$(mktemp -d --suffix -zv_ini)" "$1"; done' \
    _ "$BOX_VMS_INI_DIR"
qv_write_conf "$run" "boxConnectByTelnet=true"
qv_write_ini "$run" "unloopViaFennick=false" "virtualCameraCount=1" "testFileHighPeriodUs=10000123" \
    "minimumArchiveFreeSpacePerCameraSeconds=1" "fennickBin=/nonexistent/fennick"
qv_run "$run"
expect_contains "Telnet: the server restarts with the override" "$QV_OUT" "Server started."
expect_contains "Telnet: the restarted server read the override" \
    "$(box_exec grep setting "$server_log")" "setting zv_streaming.unloopCameraPtsWithModulus=10000123"
if box_exec mountpoint -q "$BOX_VMS_INI_DIR"; then
    fail "Telnet: the override and the stacked ones are removed at the end" \
        "$(box_exec grep -F "$BOX_VMS_INI_DIR" /proc/mounts)"
else
    pass "Telnet: the override and the stacked ones are removed at the end"
fi
expect_eq "Telnet: no settings directory of ours is left" "" \
    "$(box_exec sh -c 'ls -d /tmp/tmp.*-zv_ini 2>/dev/null')"
qv_write_conf "$run"

# The failures, each with its exact message.
check_failure() {
    local name=$1 faults=$2 expected=$3
    shift 3
    qv_set_faults "$faults"
    qv_write_conf "$run" "$@"
    qv_run "$run"
    expect_eq "$name: status" 1 "$QV_STATUS"
    expect_contains "$name: message" "$(qv_error_line)" "$expected"
    qv_set_faults '{}'
    qv_write_conf "$run"
}
# A wrong API password: the configuration with it instead of the right one.
check_failure_login() {
    printf 'boxHostnameOrIp=%s\nboxLogin=root\nboxPassword=%s\nvmsUser=%s\nvmsPassword=wrong\n' \
        "$BOX_IP" "$BOX_ROOT_PASSWORD" "$BOX_VMS_USER" >"$run/quarvel.conf"
    qv_run "$run"
    expect_eq "refused login: status" 1 "$QV_STATUS"
    expect_contains "refused login: message" "$(qv_error_line)" "ERROR: Server failed to execute API request: insufficient VMS user permissions (HTTP code 401)."
    qv_write_conf "$run"
}
qv_write_ini "$run" "getStoragesMaxAttempts=2"
check_failure "old server" '{"version": "4.4.0.1"}' \
    "ERROR: Server version 4.4.0.1 is not supported by this version of Quarvel. Use Quarvel supplied with the Server you want to test."
check_failure_login
check_failure "storages never initialised" '{"storagesNeverInitialized": true}' \
    "ERROR: Unable to get Server Storages via REST HTTP: no Storages are initialized."
check_failure "failing stop" '{"stopFails": true}' "ERROR: Unable to stop Server."
expect_contains "failing stop: cause" "$QV_OUT" "ERROR: Unable to stop Server.
Caused by:
    Unable to stop Server. Command failed, return code: 1"
# The box's storage holds 4 GB: ask for 1000 s of archive for each of the 4 cameras. The default
# attempts give the restarted server time to check its storages, even on a busy machine.
qv_write_ini "$run" "minimumArchiveFreeSpacePerCameraSeconds=1000"
check_failure "storage too small" '{}' \
    "ERROR: Server has no video archive Storage with at least 4768 MB of non-reserved free space. The best Storage candidate is '$STORAGE': capacity"
checks_summary
