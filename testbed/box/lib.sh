# Shared by testbed/box/{up,down,exec,host-exec}: names, paths and checks of one simulated box.
# Sourced, not run. Everything here works on the box named by qv_set_names.
# shellcheck disable=SC2034 # the names set here are used by the scripts that source this file

QV_BOX_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Where the boxes keep their state (one directory per box). Tests and tools find box.env there.
QV_RUNDIR=${QUARVEL_TESTBED_RUNDIR:-/run/quarvel-testbed}
QV_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# shellcheck source=testbed/box/budget.sh
source "$QV_BOX_DIR/budget.sh"

qv_die() {
  echo "testbed/box: $*" >&2
  exit 1
}

# Exit status 77 tells CTest (SKIP_RETURN_CODE) that this machine cannot run a box.
qv_skip() {
  echo "SKIP: $*" >&2
  exit 77
}

qv_default_name() {
  printf '%s\n' "${QUARVEL_BOX_NAME:-qvbox}"
}

# Box names become parts of namespace names, the host name and paths: keep them plain.
qv_check_name() {
  [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$ ]] ||
    qv_die "invalid box name '$1' (1 to 40 letters, digits, '_' or '-', starting with a letter or digit)"
}

# Sets the names and addresses of box $1. Addresses: a /30 out of 10.200.0.0/16 chosen by a hash of
# the name, so boxes of different names normally get different subnets (they live in separate
# namespaces anyway, so even a collision does no harm).
qv_set_names() {
  qv_check_name "$1"
  BOX_NAME=$1
  STATE_DIR=$QV_RUNDIR/$BOX_NAME
  LOCK_FILE=$QV_RUNDIR/.locks/$BOX_NAME.lock
  HOST_NETNS=qvh-$BOX_NAME
  BOX_NETNS=qvb-$BOX_NAME
  HOST_IFACE=veth-box
  BOX_IFACE=eth0
  local hash idx base
  hash=$(printf '%s' "$BOX_NAME" | cksum | cut -d' ' -f1)
  idx=$((hash % 16384))
  base=$((idx * 4))
  HOST_IP=10.200.$((base / 256)).$((base % 256 + 1))
  BOX_IP=10.200.$((base / 256)).$((base % 256 + 2))
  PREFIX_LEN=30
  local lower=${BOX_NAME,,}
  BOX_HOSTNAME=${lower//_/-}
}

qv_require_root() {
  [[ $(id -u) -eq 0 ]] || qv_skip "the simulated box needs root (network, mount and pid namespaces)"
}

# Skips (77) when this machine cannot make the namespaces a box needs.
qv_require_namespaces() {
  local out
  if ! out=$(unshare --net --mount --pid --uts --ipc --fork --mount-proc true 2>&1); then
    qv_skip "namespaces are unavailable here: $out"
  fi
}

# Fails (not skips) when a program of the box is missing: that is a set-up error of this machine.
qv_require_programs() {
  local missing=() p
  for p in ip unshare nsenter flock setsid mount mountpoint losetup mkfs.ext4 ssh-keygen chpasswd \
    useradd /usr/sbin/sshd sudo visudo busybox sshpass ping cksum findmnt; do
    command -v "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  local applets
  applets=$(busybox --list 2>/dev/null) || true
  for p in telnetd login syslogd; do
    grep -qx "$p" <<<"$applets" || missing+=("busybox $p (package busybox-static)")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    qv_die "missing on this machine: ${missing[*]}; run testbed/box/install-deps (as root)"
  fi
}

# Takes the per-name lock on file descriptor 9 (held until the process ends). Serializes up and down
# of the same name; different names do not wait for each other.
qv_lock() {
  mkdir -p "$QV_RUNDIR/.locks"
  chmod 755 "$QV_RUNDIR"
  exec 9>"$LOCK_FILE"
  flock -w 300 9 || qv_die "timed out waiting for the lock $LOCK_FILE"
}

# Prints the host pid of the box's init when it is alive and is the process recorded in init.pid
# (same pid namespace, so a reused pid is never taken for it).
qv_init_pid() {
  local pid pidns
  [[ -r $STATE_DIR/init.pid ]] || return 1
  read -r pid pidns <"$STATE_DIR/init.pid" || return 1
  [[ -n $pid && -n $pidns ]] || return 1
  [[ $(readlink "/proc/$pid/ns/pid" 2>/dev/null) == "$pidns" ]] || return 1
  printf '%s\n' "$pid"
}

# True when something listens on $2 at address $1, seen from the host-side namespace.
qv_port_open() {
  nsenter --net="/run/netns/$HOST_NETNS" timeout 2 bash -c ': <"/dev/tcp/$1/$2"' _ "$1" "$2" \
    >/dev/null 2>&1
}

# Identifies the scripts that make a box: a box made by other versions of them is rebuilt.
qv_definition_id() {
  cat "$QV_BOX_DIR"/{box-init,up,lib.sh,budget.sh,uptime-view} | sha256sum | cut -c1-16
}

# True when box $BOX_NAME is up and usable: state complete, made by these scripts with the budget
# asked for now, init alive, namespaces present, sshd and telnetd answering from the host side.
# Otherwise sets QV_UNHEALTHY_REASON.
qv_box_healthy() {
  QV_UNHEALTHY_REASON=
  if [[ ! -f $STATE_DIR/box.env ]]; then
    QV_UNHEALTHY_REASON="not up"
  elif [[ $(sed -n 's/^BOX_DEFINITION=//p' "$STATE_DIR/box.env") != "$(qv_definition_id)" ]]; then
    QV_UNHEALTHY_REASON="made by other versions of the testbed/box scripts"
  elif [[ $(sed -n 's/^BOX_BUDGET_REQUEST=//p' "$STATE_DIR/box.env") != "$(qv_budget_request)" ]]; then
    QV_UNHEALTHY_REASON="made with another budget (QUARVEL_BOX_CPUS, QUARVEL_BOX_MEMORY_MB)"
  elif ! qv_init_pid >/dev/null; then
    QV_UNHEALTHY_REASON="its init is gone"
  elif [[ ! -e /run/netns/$HOST_NETNS || ! -e /run/netns/$BOX_NETNS ]]; then
    QV_UNHEALTHY_REASON="a network namespace is missing"
  elif ! qv_port_open "$BOX_IP" 22 || ! qv_port_open "$BOX_IP" 23; then
    QV_UNHEALTHY_REASON="sshd or telnetd does not answer"
  fi
  [[ -z $QV_UNHEALTHY_REASON ]]
}

# Pids of the processes in network namespace $1 (none when it does not exist), without this
# process and its ancestors (a `down` run from inside `host-exec` must not kill itself).
qv_netns_pids() {
  [[ -e /run/netns/$1 ]] || return 0
  local own=" " p=$$ ppid
  while [[ $p -gt 1 ]]; do
    own+="$p "
    ppid=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null) || break
    p=${ppid:-1}
  done
  for p in $(ip netns pids "$1" 2>/dev/null); do
    [[ $own == *" $p "* ]] || printf '%s\n' "$p"
  done
}

# qv_wait_gone PID: waits (at most 5 s) until process PID has ended. A zombie has: it holds
# nothing but its entry until its parent reaps it.
qv_wait_gone() {
  local state _
  for _ in $(seq 50); do
    state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 0
    [[ -z $state || $state == Z ]] && return 0
    sleep 0.1
  done
  return 0
}

# Removes every trace of box $BOX_NAME: its processes (pid namespace and anything that entered its
# network namespaces), its lxcfs and cgroups, the namespaces with the veth pair, loop devices of
# its storage image and its state directory. Never fails when nothing is there.
qv_teardown() {
  local pid i pids
  if pid=$(qv_init_pid); then
    # Killing the init of a pid namespace kills every process in it.
    kill -KILL "$pid" 2>/dev/null || true
    qv_wait_gone "$pid"
  fi
  for i in $(seq 50); do
    pids=$(qv_netns_pids "$BOX_NETNS"; qv_netns_pids "$HOST_NETNS")
    [[ -z $pids ]] && break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  # After the box: its mount namespace holds binds of lxcfs's files.
  qv_fuse_stop uptime-view
  qv_fuse_stop lxcfs
  qv_budget_remove
  ip netns del "$BOX_NETNS" 2>/dev/null || true
  ip netns del "$HOST_NETNS" 2>/dev/null || true
  if [[ -e $STATE_DIR/storage.img ]]; then
    # The box mounted its image with -o loop (auto-clear): the loop device goes away once the
    # box's mount namespace is gone. Detach it by hand when that takes too long.
    local dev
    for i in $(seq 50); do
      [[ -z $(losetup -n -O NAME -j "$STATE_DIR/storage.img" 2>/dev/null) ]] && break
      sleep 0.1
    done
    for dev in $(losetup -n -O NAME -j "$STATE_DIR/storage.img" 2>/dev/null); do
      losetup -d "$dev" 2>/dev/null || true
    done
  fi
  if [[ -d $STATE_DIR ]]; then
    rm -rf --one-file-system "$STATE_DIR"
  fi
}

# Parses "[NAME] [--] CMD..." for exec and host-exec: sets QV_ARG_NAME and QV_ARGS.
qv_parse_name_and_command() {
  QV_ARG_NAME=
  if [[ $# -gt 0 && $1 != -- ]]; then
    QV_ARG_NAME=$1
    shift
  fi
  if [[ $# -gt 0 && $1 == -- ]]; then
    shift
  fi
  QV_ARG_NAME=${QV_ARG_NAME:-$(qv_default_name)}
  QV_ARGS=("$@")
}
