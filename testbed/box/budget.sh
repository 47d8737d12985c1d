# The simulated box's budget: its share of this machine's CPUs and memory (cgroups), and the view
# of that budget in the box's /proc (lxcfs). Sourced by lib.sh, not run.
#
# The box gets cgroups of its own, "quarvel-box-NAME": under the caller's cgroup of each v1
# hierarchy (cpu, cpuacct, cpuset, memory), or under the root of a v2 hierarchy (v2 allows no
# controllers below a cgroup that holds processes, as the caller's does). Its init joins them
# before it starts, so every process of the box counts; testbed/box/exec joins them too. An lxcfs
# of the box's own (never the system's service) answers /proc/{cpuinfo,stat,meminfo,uptime,
# loadavg,swaps} and /sys/devices/system/cpu/online from the cgroups of the box's init, and the
# init binds those files over the box's own. What the machine cannot give is left out and said:
# the box works without it.
#
# Files in the state directory, written before what they name exists, so that a bring-up that
# fails half way is torn down completely: cgroups (one directory a line), lxcfs.pid, lxcfs/ (its
# mount point), lxcfs.log, and the same for uptime-view (with a CFS quota).
# shellcheck shell=bash disable=SC2034 # the facts set here are read by up

QV_BOX_CPU_WEIGHT_V1=102400 # cpu.shares, 100 times the default: the box's CPU is its own
QV_BOX_CPU_WEIGHT_V2=10000  # cpu.weight, the same on cgroup v2
QV_LXCFS_FILES=(proc/cpuinfo proc/stat proc/meminfo proc/uptime proc/loadavg proc/swaps
  sys/devices/system/cpu/online)

# Defaults: one whole CPU (the CPU usage the box reports is then right, see testbed/README.md)
# and 1 GB, the RAM of a small box.
QV_BOX_CPUS_DEFAULT=1
QV_BOX_MEMORY_MB_DEFAULT=1024

# Validates QUARVEL_BOX_CPUS and QUARVEL_BOX_MEMORY_MB into BUDGET_CPUS and BUDGET_MEMORY_MB
# (empty: no limit). Returns 1 with a message in QV_BUDGET_ERROR when a setting is unusable.
qv_budget_settings() {
  BUDGET_CPUS=${QUARVEL_BOX_CPUS:-$QV_BOX_CPUS_DEFAULT}
  BUDGET_MEMORY_MB=${QUARVEL_BOX_MEMORY_MB:-$QV_BOX_MEMORY_MB_DEFAULT}
  [[ $BUDGET_CPUS == none ]] && BUDGET_CPUS=
  [[ $BUDGET_MEMORY_MB == none ]] && BUDGET_MEMORY_MB=
  if [[ -n $BUDGET_CPUS ]]; then
    if ! [[ $BUDGET_CPUS =~ ^[0-9]{1,3}(\.[0-9]{1,2})?$ ]] ||
      awk -v c="$BUDGET_CPUS" 'BEGIN { exit !(c < 0.05) }'; then
      QV_BUDGET_ERROR="QUARVEL_BOX_CPUS must be a number of CPUs from 0.05 up (such as 0.5 or 2), or none"
      return 1
    fi
  fi
  if [[ -n $BUDGET_MEMORY_MB ]]; then
    if ! [[ $BUDGET_MEMORY_MB =~ ^[0-9]{1,7}$ && $BUDGET_MEMORY_MB -ge 64 ]]; then
      QV_BUDGET_ERROR="QUARVEL_BOX_MEMORY_MB must be a number of MB from 64 up, or none"
      return 1
    fi
  fi
}

# The requested budget in one word, kept in box.env: a healthy box asked for another is rebuilt.
qv_budget_request() {
  printf 'cpus=%s,memory=%s\n' "${QUARVEL_BOX_CPUS:-$QV_BOX_CPUS_DEFAULT}" \
    "${QUARVEL_BOX_MEMORY_MB:-$QV_BOX_MEMORY_MB_DEFAULT}"
}

# Expands a CPU list such as "0-3,6" to one number a line.
qv_cpu_list_expand() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else printf '%s\n' "$part"; fi
  done
}

# Finds the cgroup hierarchies: QV_CG_VERSION 1 (QV_CG_V1[controller] = its directory for this
# process), 2 (QV_CG_V2 = the root of the unified hierarchy) or empty (none usable).
qv_cgroup_layout() {
  declare -gA QV_CG_V1=()
  QV_CG_V2=
  QV_CG_VERSION=
  local _id controllers path mnt c
  declare -A mounts=()
  while read -r _ mnt type opts _; do
    case $type in
      cgroup) for c in cpu cpuacct cpuset memory; do [[ ,$opts, == *,$c,* ]] && mounts[$c]=$mnt; done ;;
      cgroup2) [[ -z $QV_CG_V2 && -r $mnt/cgroup.controllers ]] && QV_CG_V2=$mnt ;;
    esac
  done </proc/self/mounts
  while IFS=: read -r _id controllers path; do
    for c in ${controllers//,/ }; do
      [[ -n ${mounts[$c]:-} ]] && QV_CG_V1[$c]=${mounts[$c]}${path%/}
    done
  done </proc/self/cgroup
  if [[ ${#QV_CG_V1[@]} -gt 0 ]]; then
    QV_CG_VERSION=1
  elif [[ -n $QV_CG_V2 && -n $(cat "$QV_CG_V2/cgroup.controllers") ]]; then
    QV_CG_VERSION=2
  fi
}

# qv_cgroup_make DIR: a fresh cgroup DIR (a leftover one goes first: its counters would be
# wrong), recorded in the state directory before it exists. Once per directory (cpu and cpuacct
# may share one hierarchy).
qv_cgroup_make() {
  grep -qxF "$1" "$STATE_DIR/cgroups" && return 0
  printf '%s\n' "$1" >>"$STATE_DIR/cgroups"
  if [[ -d $1 ]]; then rmdir "$1" 2>/dev/null || true; fi
  mkdir -p "$1"
}

# Writes VALUE to the cgroup file; 1 when the kernel refuses it.
qv_cgroup_set() { printf '%s\n' "$2" 2>/dev/null >"$1"; }

# qv_budget_pick_cpus LIST: sets BUDGET_CPUSET to the host CPUs of the box, the last ones of LIST
# (those the parent cgroup may use). With fewer there than asked for, the budget shrinks to them.
qv_budget_pick_cpus() {
  local count have
  count=$(qv_budget_cpu_count)
  have=$(qv_cpu_list_expand "$1" | grep -c .)
  if ((have < count)); then
    qv_budget_missing "QUARVEL_BOX_CPUS=$BUDGET_CPUS, but only $have CPU(s) here"
    BUDGET_CPUS=$have
  fi
  BUDGET_CPUSET=$(qv_cpu_list_expand "$1" | tail -n "$count" | paste -sd,)
}

# Sets up the box's budget before its init starts: cgroups and lxcfs. Sets the facts BUDGET
# (what is in force: cpu, memory, proc), BUDGET_CPUSET (host CPUs), BUDGET_NOTE (what is missing
# and why), QV_LXCFS_DIR (the lxcfs mount point, empty without one) and QV_UPTIME_VIEW (the file
# to show as /proc/uptime instead of lxcfs's, see uptime-view). Call it as
# `qv_budget_setup || true`: a part the machine refuses is left out, never an error.
qv_budget_setup() {
  BUDGET=
  BUDGET_CPUSET=
  BUDGET_NOTE=
  QV_LXCFS_DIR=
  QV_UPTIME_VIEW=
  QV_USAGE_FILE=
  : >"$STATE_DIR/cgroups"
  if [[ -n $BUDGET_CPUS || -n $BUDGET_MEMORY_MB ]]; then
    qv_cgroup_layout
    case $QV_CG_VERSION in
      1) qv_budget_v1 ;;
      2) qv_budget_v2 ;;
      *) qv_budget_missing "no budget: no cgroup hierarchy with cpu or memory controllers" ;;
    esac
  fi
  [[ $BUDGET == *cpu* ]] || BUDGET_CPUSET=
  [[ -z $BUDGET ]] || qv_lxcfs_start
  [[ $BUDGET != *proc* || -z $(qv_budget_quota_us) ]] || qv_uptime_view_start
  BUDGET=${BUDGET# }
}

qv_budget_missing() { BUDGET_NOTE+="${BUDGET_NOTE:+; }$*"; }

# Whole CPUs for the cpuset, the fraction as a CFS quota: 0.5 is one CPU at half its time.
qv_budget_cpu_count() { awk -v c="$BUDGET_CPUS" 'BEGIN { n = int(c); if (n < c) n++; print n }'; }
qv_budget_quota_us() {
  awk -v c="$BUDGET_CPUS" -v n="$(qv_budget_cpu_count)" 'BEGIN { if (c < n) printf "%d\n", c * 100000 }'
}

qv_budget_v1() {
  local name=quarvel-box-$BOX_NAME c quota
  if [[ -n $BUDGET_CPUS ]]; then
    if [[ -z ${QV_CG_V1[cpu]:-} || -z ${QV_CG_V1[cpuacct]:-} || -z ${QV_CG_V1[cpuset]:-} ]]; then
      qv_budget_missing "no CPU budget: cgroup v1 needs the cpu, cpuacct and cpuset controllers"
    else
      qv_budget_pick_cpus "$(cat "${QV_CG_V1[cpuset]}/cpuset.cpus")"
      quota=$(qv_budget_quota_us)
      if qv_cgroup_make "${QV_CG_V1[cpu]}/$name" && qv_cgroup_make "${QV_CG_V1[cpuacct]}/$name" &&
        qv_cgroup_make "${QV_CG_V1[cpuset]}/$name" &&
        qv_cgroup_set "${QV_CG_V1[cpuset]}/$name/cpuset.cpus" "$BUDGET_CPUSET" &&
        qv_cgroup_set "${QV_CG_V1[cpuset]}/$name/cpuset.mems" "$(cat "${QV_CG_V1[cpuset]}/cpuset.mems")" &&
        qv_cgroup_set "${QV_CG_V1[cpu]}/$name/cpu.shares" "$QV_BOX_CPU_WEIGHT_V1" &&
        qv_cgroup_set "${QV_CG_V1[cpu]}/$name/cpu.cfs_quota_us" "${quota:--1}"; then
        BUDGET+=" cpu"
        QV_USAGE_FILE=${QV_CG_V1[cpuacct]}/$name/cpuacct.usage
      else
        qv_budget_missing "no CPU budget: the cpu or cpuset cgroup refused its settings"
      fi
    fi
  fi
  if [[ -n $BUDGET_MEMORY_MB ]]; then
    c=memory
    if [[ -z ${QV_CG_V1[$c]:-} ]]; then
      qv_budget_missing "no memory limit: no memory cgroup"
    elif qv_cgroup_make "${QV_CG_V1[$c]}/$name" &&
      qv_cgroup_set "${QV_CG_V1[$c]}/$name/memory.limit_in_bytes" $((BUDGET_MEMORY_MB * 1048576)); then
      BUDGET+=" memory"
    else
      qv_budget_missing "no memory limit: the memory cgroup refused it"
    fi
  fi
}

qv_budget_v2() {
  local dir=$QV_CG_V2/quarvel-box-$BOX_NAME c quota wanted=()
  [[ -n $BUDGET_CPUS ]] && wanted+=(cpuset cpu)
  [[ -n $BUDGET_MEMORY_MB ]] && wanted+=(memory)
  for c in "${wanted[@]}"; do
    grep -qw "$c" "$QV_CG_V2/cgroup.subtree_control" ||
      qv_cgroup_set "$QV_CG_V2/cgroup.subtree_control" "+$c" || true
  done
  qv_cgroup_make "$dir" || { qv_budget_missing "no budget: cannot make $dir"; return; }
  if [[ -n $BUDGET_CPUS ]]; then
    qv_budget_pick_cpus "$(cat "$QV_CG_V2/cpuset.cpus.effective" 2>/dev/null)"
    quota=$(qv_budget_quota_us)
    if [[ -n $BUDGET_CPUSET ]] && qv_cgroup_set "$dir/cpuset.cpus" "$BUDGET_CPUSET" &&
      qv_cgroup_set "$dir/cpu.weight" "$QV_BOX_CPU_WEIGHT_V2" &&
      qv_cgroup_set "$dir/cpu.max" "${quota:-max} 100000"; then
      BUDGET+=" cpu"
      QV_USAGE_FILE=$dir/cpu.stat
    else
      qv_budget_missing "no CPU budget: the cgroup v2 cpu and cpuset controllers are not available"
    fi
  fi
  if [[ -n $BUDGET_MEMORY_MB ]]; then
    if qv_cgroup_set "$dir/memory.max" $((BUDGET_MEMORY_MB * 1048576)); then
      BUDGET+=" memory"
    else
      qv_budget_missing "no memory limit: the cgroup v2 memory controller is not available"
    fi
  fi
}

# Starts the box's lxcfs (when the CPU budget is in force: lxcfs's CPU figures come from the
# box's cgroups, and without them would be the machine's).
qv_lxcfs_start() {
  local reason='' dir=$STATE_DIR/lxcfs f _
  if [[ $BUDGET != *cpu* ]]; then
    reason="no CPU budget"
  elif [[ ! -c /dev/fuse ]]; then
    reason="no /dev/fuse"
  elif ! command -v lxcfs >/dev/null 2>&1; then
    reason="lxcfs is not installed (testbed/box/install-deps)"
  fi
  if [[ -z $reason ]]; then
    mkdir -p "$dir"
    # setsid: lxcfs outlives this script, detached from the caller's terminal and output pipes.
    setsid lxcfs -f -l --enable-cfs -p "$STATE_DIR/lxcfs.pid" "$dir" \
      </dev/null >"$STATE_DIR/lxcfs.log" 2>&1 9>&- &
    reason="lxcfs did not start (see $STATE_DIR/lxcfs.log)"
    for _ in $(seq 100); do
      if mountpoint -q "$dir" && [[ -s $STATE_DIR/lxcfs.pid ]]; then
        reason=
        for f in "${QV_LXCFS_FILES[@]}"; do
          [[ -r $dir/$f ]] || reason="lxcfs serves no $f"
        done
        break
      fi
      sleep 0.05
    done
  fi
  if [[ -n $reason ]]; then
    qv_fuse_stop lxcfs
    qv_budget_missing "the box's /proc shows the whole machine: $reason"
  else
    QV_LXCFS_DIR=$dir
    BUDGET+=" proc"
  fi
}

# qv_fuse_stop NAME: stops the FUSE server NAME of the box (lxcfs, uptime-view) and removes its
# mount, STATE_DIR/NAME. A pid of its pid file counts only while it serves that mount point.
qv_fuse_stop() {
  local dir=$STATE_DIR/$1 pidfile=$STATE_DIR/$1.pid pid='' _
  if [[ -r $pidfile ]]; then read -r pid <"$pidfile" || true; fi
  if [[ $pid =~ ^[0-9]+$ ]] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF " $dir "; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      [[ -e /proc/$pid ]] || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    qv_wait_gone "$pid"
  fi
  if mountpoint -q "$dir" 2>/dev/null; then
    umount "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null || true
  fi
  rm -f "$pidfile"
}

# With a CFS quota, the box's /proc/uptime from uptime-view: lxcfs's would count the busy time
# against whole CPUs, not against the budget.
qv_uptime_view_start() {
  local dir=$STATE_DIR/uptime-view reason='' _
  if ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
    reason="python3-fusepy is not installed (testbed/box/install-deps)"
  else
    mkdir -p "$dir"
    setsid /usr/bin/python3 "$QV_BOX_DIR/uptime-view" "$dir" "$QV_USAGE_FILE" "$BUDGET_CPUS" \
      </dev/null >"$STATE_DIR/uptime-view.log" 2>&1 9>&- &
    printf '%s\n' "$!" >"$STATE_DIR/uptime-view.pid"
    reason="uptime-view did not start (see $STATE_DIR/uptime-view.log)"
    for _ in $(seq 100); do
      if mountpoint -q "$dir" && [[ -r $dir/uptime ]]; then
        reason=
        break
      fi
      sleep 0.05
    done
  fi
  if [[ -n $reason ]]; then
    qv_fuse_stop uptime-view
    qv_budget_missing "the box's /proc/uptime counts its busy time against whole CPUs: $reason"
  else
    QV_UPTIME_VIEW=$dir/uptime
  fi
}

# qv_budget_join PID: puts process PID into the box's cgroups.
qv_budget_join() {
  local dir
  [[ -r $STATE_DIR/cgroups ]] || return 0
  while read -r dir; do
    [[ -d $dir ]] && printf '%s\n' "$1" >"$dir/cgroup.procs"
  done <"$STATE_DIR/cgroups"
}

# Removes the box's cgroups once their processes are gone (they were killed just before).
qv_budget_remove() {
  local dir i
  [[ -r $STATE_DIR/cgroups ]] || return 0
  tac "$STATE_DIR/cgroups" | while read -r dir; do
    [[ -d $dir ]] || continue
    for i in $(seq 50); do
      rmdir "$dir" 2>/dev/null && break
      sleep 0.1
    done
    [[ ! -d $dir ]] || echo "testbed/box: WARNING: cgroup $dir could not be removed" >&2
  done
  rm -f "$STATE_DIR/cgroups"
}

# One line for people: the budget in force, or why there is none.
qv_budget_summary() {
  local parts=()
  [[ $BUDGET == *cpu* ]] && parts+=("$BUDGET_CPUS CPU (host CPU $BUDGET_CPUSET)")
  [[ $BUDGET == *memory* ]] && parts+=("$BUDGET_MEMORY_MB MB")
  if [[ -n $QV_UPTIME_VIEW ]]; then
    parts+=("shown in the box's /proc (lxcfs; /proc/uptime by uptime-view)")
  elif [[ $BUDGET == *proc* ]]; then
    parts+=("shown in the box's /proc (lxcfs)")
  elif [[ -n $BUDGET ]]; then
    parts+=("not shown in the box's /proc")
  fi
  if [[ ${#parts[@]} -eq 0 ]]; then
    parts=("none, the box shares the whole machine")
  fi
  local part line=''
  for part in "${parts[@]}"; do line+="${line:+, }$part"; done
  printf '%s\n' "$line"
}
