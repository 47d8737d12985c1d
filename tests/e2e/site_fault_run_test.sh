#!/usr/bin/env bash
# E2E test of quarvel runs that meet a fault of a real site, on the simulated box with the server
# stand-in, the real camera tool and the real stream reader: a lossy link (1 % of the box's packets
# dropped both ways), a link too narrow for the streams, the link cut for 10 s while measuring,
# and the box rebooted while measuring. The link faults are made on the box's end of its veth
# (nftables drops, a tbf qdisc, the interface down and up). Every run must end with its exact
# report on the console, within its time limit, with no load tool, ssh or sshpass process left and
# the settings override removed (lib/fault_run.sh). Leaves the box and the default server as
# bring-up made them.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
# shellcheck source=tests/e2e/lib/fault_run.sh
source "$here/lib/fault_run.sh"

for tool in nft tc; do
    command -v "$tool" >/dev/null || { echo "FAILED - $tool is missing (scripts/install-deps)"; exit 1; }
done

# ---- Faults made on the box's side of the link, and their undoing.
service=/etc/init.d/$BOX_VMS_SERVICE
box_net() { ip netns exec "$BOX_NETNS" "$@"; }

# 1 % of the packets the box sends and of those it receives are lost.
lossy_link() {
    box_net nft -f - <<EOF_NFT
table inet quarvel_fault {
    chain input { type filter hook input priority 0; iifname "$BOX_IFACE" numgen random mod 100 < 1 drop; }
    chain output { type filter hook output priority 0; oifname "$BOX_IFACE" numgen random mod 100 < 1 drop; }
}
EOF_NFT
}

# What the box sends is held to NARROW_RATE, below what the streams need.
NARROW_RATE=4mbit
narrow_link() {
    box_net tc qdisc add dev "$BOX_IFACE" root tbf rate "$NARROW_RATE" burst 32kb latency 400ms
}

# The box's interface goes down for 10 s while the run goes on.
LINK_CUT_PID=
cut_link() {
    box_net ip link set "$BOX_IFACE" down
    (sleep 10; box_net ip link set "$BOX_IFACE" up) &
    LINK_CUT_PID=$!
}

# A reboot, as far as the box's processes and volatile state go: every process but the box's init
# is killed, the mounts made since boot (the settings override) and /tmp are gone; 5 s later the
# box has booted: its init starts its daemons again and the server's service starts, as at boot.
# Until then the init is held stopped, so that nothing answers on the box.
BOOT_PID=
reboot_box() {
    kill -STOP "$BOX_INIT_PID"
    box_exec sh -c 'for p in /proc/[0-9]*; do
            p=${p#/proc/}
            [ "$p" -ne 1 ] && [ "$p" -ne $$ ] && kill -KILL "$p" 2>/dev/null
        done
        while mountpoint -q "$1"; do umount "$1" || break; done
        find /tmp -mindepth 1 -delete' _ "$BOX_VMS_INI_DIR"
    (
        sleep 5
        kill -CONT "$BOX_INIT_PID"
        box_exec "$service" start >/dev/null 2>&1
    ) &
    BOOT_PID=$!
}

undo_faults() {
    [[ -n $LINK_CUT_PID ]] && wait "$LINK_CUT_PID"
    [[ -n $BOOT_PID ]] && wait "$BOOT_PID"
    LINK_CUT_PID=''
    BOOT_PID=''
    kill -CONT "$BOX_INIT_PID" 2>/dev/null
    box_net nft delete table inet quarvel_fault 2>/dev/null
    box_net tc qdisc del dev "$BOX_IFACE" root 2>/dev/null
    box_net ip link set "$BOX_IFACE" up
    qv_set_faults '{}'
    box_services_back
}

fault_run_prologue

# Every packet lost is sent again: the run passes, as on a clean link.
fault_run lossy-link 240 - lossy_link - "virtualCameraCount=4" "SUCCESS: All tests finished."

# The streams (about 2 Mbit/s each) pile up behind the narrow link: what the run finds are stream
# issues, any of the four, never a failure to reach the box. The box's samples come slowly over
# the link, so the first verdict comes some 20 s into the measurement.
stream_issues=()
for live_drops in "" "
    <N> frame-dropping situation(s) detected in live streams."; do
    for live_lag in "" "
    Lag of one of live streams reached <N>.<N> seconds."; do
        for archive_drops in "" "
    <N> frame-dropping situation(s) detected in archive streams."; do
            for archive_lag in "" "
    Lag of one of archive streams reached <N>.<N> seconds."; do
                found=$live_drops$live_lag$archive_drops$archive_lag
                [[ -n $found ]] && stream_issues+=("ISSUE: <N> issue(s) detected:$found

$ISSUE_NOTE")
            done
        done
    done
done
narrow_expected=$(printf '%s\n--- or ---\n' "${stream_issues[@]}")
fault_run narrow-link 240 "$MEASURING" narrow_link - "virtualCameraCount=4" "${narrow_expected%$'\n--- or ---'}"

# The stream reader gives up on its sessions after 10 s without media, before TCP sends again
# over the restored link; the report names the box's address. The box's samples fail as well, but
# the measurement sees that only at its next frame (the frame source's own limit is set above
# the reader's 10 s).
fault_run link-cut 120 "$MEASURING" cut_link - "dorvikMaxTimeBetweenValidLinesS=60" "ERROR: Streaming error: rtsps://$BOX_IP:$BOX_VMS_PORT/<ANY>: no media from the server for 10 s

$ERROR_NOTE"

# The server's sessions end with its process. The clean-ups run: the tools end, and the removal
# of the settings override, which the reboot took away with its mount, finds no sshd yet and says
# so.
fault_run box-rebooted 120 "$MEASURING" reboot_box - "" "ERROR: Streaming error: rtsps://$BOX_IP:$BOX_VMS_PORT/<ANY>: session closed by the server

$ERROR_NOTE"
if fault_selected box-rebooted; then
    expect_contains "box-rebooted: the override's removal could not reach the box" "$QV_OUT" \
        "Unable to remove the Server settings override '$BOX_VMS_INI_DIR' from the box (see the log for why); the Server keeps the benchmark's settings until it is unmounted.
"
fi
checks_summary
