#!/usr/bin/env bash
# E2E test of the simulated box itself (testbed/box): what quarvel will rely on. From the host-side
# namespace: ping; SSH logins of root and the sudo user with password and with the key; sudo -n for
# the sudo user and its refusal for the askpass user; Telnet logins with their prompts; the box's
# own processes, eth0, /proc and /sys, its ext4 storage; the exec entry point; its budget (cgroups
# and the /proc that shows them), and that a box with a CPU quota, brought up and down or failing
# half way, leaves no process, mount or cgroup behind; and that the host machine's own users and
# network were left alone.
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
  "$(ssh_password "$BOX_SUDO_USER" "$BOX_SUDO_PASSWORD" 'sudo -n cat /etc/os-release | grep ^ID=' 2>&1)"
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

# --- the budget -----------------------------------------------------------------------------------
# in_box_cgroups NAME CGROUP_LINES: every controller of the budget puts the process in the box's
# cgroup.
in_box_cgroups() {
  local controllers=() c bad=
  [[ $BOX_BUDGET == *cpu* ]] && controllers+=(cpu cpuacct cpuset)
  [[ $BOX_BUDGET == *memory* ]] && controllers+=(memory)
  for c in "${controllers[@]}"; do
    grep -qE "^[0-9]+:([^:]*,)?$c(,[^:]*)?:.*/quarvel-box-$BOX_NAME\$" <<<"$2" || bad+=" $c"
  done
  if [[ -z $bad ]]; then pass "$1"; else fail "$1" "not in the box's cgroup:$bad" "$2"; fi
}
if [[ -n $BOX_BUDGET ]]; then
  in_box_cgroups "an SSH session runs on the box's budget" "$(box_cmd 'cat /proc/self/cgroup')"
  in_box_cgroups "exec runs on the box's budget" "$(box_exec cat /proc/self/cgroup)"
else
  echo "note - the box has no budget here: $BOX_BUDGET_NOTE"
fi
if [[ $BOX_BUDGET == *proc* ]]; then
  cpus=$(awk -v c="$BOX_BUDGET_CPUS" 'BEGIN { n = int(c); if (n < c) n++; print n }')
  expect_eq "nproc counts the budget's CPUs" "$cpus" "$(box_cmd nproc)"
  expect_eq "/proc/cpuinfo counts the budget's CPUs" "$cpus" "$(box_cmd 'grep -c ^processor /proc/cpuinfo')"
  expect_eq "/proc/stat has a line per budget CPU" "$cpus" "$(box_cmd 'grep -c "^cpu[0-9]" /proc/stat')"
  if [[ -n $BOX_BUDGET_MEMORY_MB ]]; then
    expect_eq "/proc/meminfo's MemTotal is the memory limit" "MemTotal: $((BOX_BUDGET_MEMORY_MB * 1024)) kB" \
      "$(box_cmd 'grep ^MemTotal: /proc/meminfo' | tr -s ' ')"
  fi
else
  echo "note - the box's /proc does not show a budget here: $BOX_BUDGET_NOTE"
fi

# A second box, with a CPU quota and no server: /proc/uptime counts its budget (uptime-view), and
# down leaves nothing. Then one whose bring-up fails after its budget was made.
spare=${BOX_NAME:0:36}-bud
spare_dir=$(dirname "$BOX_STATE_DIR")/$spare
# leftovers PIDS CGROUPS: what of the spare box is still there.
leftovers() {
  local p dir left=
  # A zombie is gone but for its entry, which its parent (not the box) reaps.
  for p in $1; do
    [[ -e /proc/$p && $(awk '{ print $3 }' "/proc/$p/stat" 2>/dev/null) != Z ]] && left+=" process $p"
  done
  for dir in $2; do [[ -d $dir ]] && left+=" cgroup $dir"; done
  grep -q " $spare_dir/" /proc/mounts && left+=" mounts under $spare_dir"
  [[ -e $spare_dir ]] && left+=" $spare_dir"
  printf '%s' "$left"
}
trap '"$QUARVEL_TESTBED_DIR/down" "$spare" >/dev/null 2>&1' EXIT
if out=$(QUARVEL_BOX_CPUS=0.5 QUARVEL_BOX_MEMORY_MB=256 QUARVEL_BOX_SERVER=none \
  "$QUARVEL_TESTBED_DIR/up" "$spare" 2>&1); then
  pass "a box with half a CPU comes up"
  spare_budget=$(sed -n 's/^BOX_BUDGET=//p' "$spare_dir/box.env")
  spare_pids=$(cat "$spare_dir"/*.pid 2>/dev/null | awk '{ print $1 }')
  cgroups=$(cat "$spare_dir/cgroups" 2>/dev/null)
  if [[ $spare_budget == *proc* ]] && grep -q '^BOX_UPTIME_VIEW=.' "$spare_dir/box.env"; then
    # One busy loop for 2 s: the box's uptime shows (almost) no idle time over it.
    idle=$("$QUARVEL_TESTBED_DIR/exec" "$spare" -- sh -c '
      a=$(cut -d" " -f2 /proc/uptime); timeout 2 sh -c "while :; do :; done"
      b=$(cut -d" " -f2 /proc/uptime); echo "$a $b"' | awk '{ printf "%.2f", $2 - $1 }')
    if [[ -n $idle ]] && awk -v i="$idle" 'BEGIN { exit !(i < 0.6) }'; then
      pass "/proc/uptime counts a busy half CPU as busy ($idle s idle in 2 s)"
    else
      fail "/proc/uptime counts a busy half CPU as busy" "idle '$idle' s in 2 s"
    fi
  else
    echo "note - no /proc/uptime of the budget here: $(sed -n 's/^BOX_BUDGET_NOTE=//p' "$spare_dir/box.env")"
  fi
  "$QUARVEL_TESTBED_DIR/down" "$spare" >/dev/null 2>&1
  expect_eq "down leaves nothing of the box" "" "$(leftovers "$spare_pids" "$cgroups")"
else
  fail "a box with half a CPU comes up" "$out"
fi
out=$(QUARVEL_BOX_CPUS=0.5 QUARVEL_BOX_SERVER=bogus "$QUARVEL_TESTBED_DIR/up" "$spare" 2>&1)
expect_eq "a bring-up that fails half way: status" 1 "$?"
expect_eq "a bring-up that fails half way leaves nothing" "" "$(leftovers "" "$(find /sys/fs/cgroup \
  -maxdepth 6 -type d -name "quarvel-box-$spare" 2>/dev/null)")"
trap - EXIT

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
