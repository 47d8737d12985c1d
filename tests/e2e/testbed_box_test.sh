#!/usr/bin/env bash
# E2E test of the simulated box itself (testbed/box): what quarvel will rely on. From the host-side
# namespace: ping; SSH logins of root and the sudo user with password and with the key; sudo -n for
# the sudo user and its refusal for the askpass user; Telnet logins with their prompts; the box's
# own processes, eth0, /proc and /sys, its ext4 storage; the exec entry point; and that the host
# machine's own users and network were left alone.
# Run by CTest through quarvel_add_box_test (needs QUARVEL_BOX_ENV); exits 1 when any check fails.
set -uo pipefail
# shellcheck source=tests/e2e/lib/box.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/box.sh"
# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"
box_load || exit 1

# This test alone does not check the box's host key: it is new at every bring-up.
SSH_TEST_OPTS=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
  -o ConnectTimeout=10)

# ssh_password USER PASSWORD CMD: an SSH command as quarvel runs it with a password (sshpass -e).
ssh_password() {
  SSHPASS=$2 box_host_exec sshpass -e ssh "$1@$BOX_IP" -p "$BOX_SSH_PORT" "${SSH_TEST_OPTS[@]}" \
    -o PubkeyAuthentication=no -o PasswordAuthentication=yes "$3"
}
# ssh_key USER CMD: an SSH command with the box's key and no password.
ssh_key() {
  box_host_exec ssh "$1@$BOX_IP" -p "$BOX_SSH_PORT" "${SSH_TEST_OPTS[@]}" -o BatchMode=yes \
    -o PubkeyAuthentication=yes -o PasswordAuthentication=no -i "$BOX_SSH_KEY" "$2"
}


# --- box.env ----------------------------------------------------------------------------------
expect_eq "box.env is readable by its owner only" 600 "$(stat -c %a "$QUARVEL_BOX_ENV")"
missing=
for key in BOX_NAME HOST_NETNS BOX_NETNS BOX_IP HOST_IP BOX_ROOT_PASSWORD BOX_SUDO_USER \
  BOX_SUDO_PASSWORD BOX_ASKPASS_USER BOX_ASKPASS_PASSWORD BOX_SSH_KEY BOX_INIT_PID BOX_ROOT \
  BOX_STORAGE_FS; do
  [[ -n ${!key:-} ]] || missing+=" $key"
done
expect_eq "box.env has every fact" "" "$missing"
expect_match "passwords are letters and digits" '^[A-Za-z0-9]{12,}$' \
  "$BOX_ROOT_PASSWORD$BOX_SUDO_PASSWORD$BOX_ASKPASS_PASSWORD"

# --- network ----------------------------------------------------------------------------------
if box_host_exec ping -c1 -W5 "$BOX_IP" >/dev/null; then
  pass "ping from the host side reaches the box"
else
  fail "ping from the host side reaches the box"
fi

# --- SSH --------------------------------------------------------------------------------------
out=$(ssh_password root "$BOX_ROOT_PASSWORD" 'id -u; echo $SSH_CONNECTION' 2>&1)
expect_eq "root logs in with its password" 0 "$(head -n1 <<<"$out")"
read -r client _ server port <<<"$(sed -n 2p <<<"$out")"
expect_eq "SSH_CONNECTION shows the host side's address" "$HOST_IP" "$client"
expect_eq "SSH_CONNECTION shows the box's address and port" "$BOX_IP 22" "$server $port"

out=$(ssh_password "$BOX_SUDO_USER" "$BOX_SUDO_PASSWORD" 'id -un; sudo -n echo "this is a test text"' 2>&1)
expect_eq "the sudo user logs in with its password and sudo -n works" \
  "$BOX_SUDO_USER"$'\n'"this is a test text" "$out"

expect_eq "root logs in with the key" 0 "$(ssh_key root 'id -u' 2>&1)"
expect_eq "the sudo user logs in with the key" "$BOX_SUDO_USER" "$(ssh_key "$BOX_SUDO_USER" 'id -un' 2>&1)"

err=$(ssh_password "$BOX_ASKPASS_USER" "$BOX_ASKPASS_PASSWORD" 'id -un >/dev/null && sudo -n true' 2>&1)
rc=$?
expect_eq "the askpass user's sudo -n fails" 1 "$rc"
expect_match "... with sudo's complaint" 'sudo: a password is required' "$err"

ssh_password root wrong-password true >/dev/null 2>&1
expect_eq "a wrong password is refused (sshpass status 5)" 5 "$?"

# Two commands at once, as quarvel's main thread and poller do (and then some).
pids=()
for i in 1 2 3 4 5; do
  ssh_password root "$BOX_ROOT_PASSWORD" "echo $i" >/dev/null 2>&1 &
  pids+=($!)
done
concurrent_ok=0
for p in "${pids[@]}"; do wait "$p" && concurrent_ok=$((concurrent_ok + 1)); done
expect_eq "five concurrent SSH commands succeed" 5 "$concurrent_ok"

# --- Telnet -----------------------------------------------------------------------------------
expect_eq "root logs in over Telnet" 0 "$(box_telnet root "$BOX_ROOT_PASSWORD" 'id -u' 2>&1)"
out=$(box_telnet "$BOX_ASKPASS_USER" "$BOX_ASKPASS_PASSWORD" 'id -un; sudo -n true' 2>&1)
expect_eq "the askpass user logs in over Telnet and its sudo -n fails" \
  "$BOX_ASKPASS_USER"$'\n'"sudo: a password is required" "$out"
out=$(box_telnet "$BOX_SUDO_USER" "$BOX_SUDO_PASSWORD" 'sudo -n cat /proc/1/comm' 2>&1)
expect_eq "the sudo user's sudo -n works over Telnet" bash "$out"
if box_telnet root wrong-password 'id -u' 6 >/dev/null 2>&1; then
  fail "a wrong Telnet password gives no shell"
else
  pass "a wrong Telnet password gives no shell"
fi

# --- the box's own world ----------------------------------------------------------------------
box_cmd() { ssh_key root "$1" 2>&1; }

expect_match "pid 1 of the box is its init" 'box-init' "$(box_cmd 'tr "\0" " " </proc/1/cmdline')"
count=$(box_cmd 'ls /proc | grep -c "^[0-9]"')
if [[ $count =~ ^[0-9]+$ && $count -lt 40 ]]; then
  pass "the box sees only its own processes ($count)"
else
  fail "the box sees only its own processes" "process count: $count"
fi
host_pid1=$(tr '\0' ' ' </proc/1/cmdline)
box_pid1=$(box_cmd 'tr "\0" " " </proc/1/cmdline')
if [[ $host_pid1 != "$box_pid1" ]]; then
  pass "the host's pid 1 is not visible in the box"
else
  fail "the host's pid 1 is not visible in the box" "$box_pid1"
fi

out=$(box_cmd "ip a | grep $BOX_IP")
expect_eq "the box's address is on eth0 (ip a)" eth0 "${out##* }"
expect_eq "/sys/class/net/eth0 exists in the box" yes "$(box_cmd 'test -d /sys/class/net/eth0 && echo yes')"
expect_match "eth0's speed is readable" '^[0-9]+$' "$(box_cmd 'cat /sys/class/net/eth0/speed')"
expect_eq "the box has its own host name" "$BOX_HOSTNAME" "$(box_cmd hostname)"
expect_match "/proc/meminfo has MemTotal" '^MemTotal: +[0-9]+ kB$' "$(box_cmd 'grep ^MemTotal: /proc/meminfo')"
expect_match "/etc/os-release is readable with sudo -n" '^ID=' \
  "$(ssh_password "$BOX_SUDO_USER" "$BOX_SUDO_PASSWORD" 'sudo -n cat "/etc/os-release" | grep ^ID=' 2>&1)"
init_link=$(box_cmd 'readlink /sbin/init')
if [[ -n $init_link && ${init_link##*/} != systemd ]]; then
  pass "the box does not boot with systemd (/sbin/init -> $init_link)"
else
  fail "the box does not boot with systemd" "/sbin/init -> '$init_link'"
fi

if [[ $BOX_STORAGE_FS == ext4 ]]; then
  expect_match "/proc/mounts has the writable ext4 storage" \
    "^$BOX_STORAGE_DEVICE /mnt/storage ext4 rw" "$(box_cmd 'grep " /mnt/storage " /proc/mounts')"
  expect_match "df lists the storage" "^$BOX_STORAGE_DEVICE +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+% /mnt/storage$" \
    "$(box_cmd 'df -B1 -P | grep " /mnt/storage$"')"
  expect_eq "the storage is writable" ok \
    "$(box_cmd 'echo x >/mnt/storage/.probe && rm /mnt/storage/.probe && echo ok')"
else
  echo "note - no ext4 storage in this box: ${BOX_STORAGE_NOTE:-}"
fi

# --- exec and the box's file system seen from the host ------------------------------------------
expect_eq "exec runs commands in the box" "$BOX_HOSTNAME 1" \
  "$(box_exec sh -c 'echo "$(hostname) $(ps -o pid= -p 1 | tr -d " ")"')"
box_exec sh -c 'mkdir -p /opt/qvprobe && echo probe >/opt/qvprobe/file && echo "#!/bin/sh" >/etc/init.d/qvprobe'
expect_eq "files written by exec are seen over SSH" probe "$(box_cmd 'cat /opt/qvprobe/file')"
expect_eq "the box's files are at BOX_ROOT on the host" probe "$(cat "$BOX_ROOT/opt/qvprobe/file" 2>&1)"
if [[ ! -e /opt/qvprobe && ! -e /etc/init.d/qvprobe ]]; then
  pass "the box's /opt and /etc/init.d are its own"
else
  fail "the box's /opt and /etc/init.d are its own" "found /opt/qvprobe or /etc/init.d/qvprobe on the host"
fi
box_exec rm -rf /opt/qvprobe /etc/init.d/qvprobe

# --- the host machine is left alone --------------------------------------------------------------
if ! grep -q "^$BOX_SUDO_USER:" /etc/passwd && ! grep -q "^$BOX_ASKPASS_USER:" /etc/passwd; then
  pass "the host's /etc/passwd has no box users"
else
  fail "the host's /etc/passwd has no box users"
fi
if [[ $(hostname) != "$BOX_HOSTNAME" ]]; then
  pass "the host's host name is unchanged"
else
  fail "the host's host name is unchanged" "host: $(hostname)"
fi
host_addrs=$(ip -o addr show)
if [[ $host_addrs != *"$BOX_IP/"* && $host_addrs != *"$HOST_IP/"* ]] &&
  ! ip link show "$HOST_IFACE" >/dev/null 2>&1; then
  pass "the host's own network has none of the box's addresses or links"
else
  fail "the host's own network has none of the box's addresses or links"
fi

echo
checks_summary
