#!/usr/bin/env bash
# The stream reader's cost on the host, next to ffprobe reading the same streams frame by frame,
# and the server stand-in's cost per stream it serves.
#
# A box of its own (testbed/box/up qvbench, torn down at the end) with the server stand-in; the
# real camera tool serves CAMERAS cameras on the host side, and the server records them. For each
# session count S (default 10, 100 and 500), side by side in one run:
#   dorvik:  one process reading S live sessions (rtsps://, session i on camera i mod CAMERAS),
#            printing a line per frame, as a run starts it;
#   ffprobe: one process per session, each reading it frame by frame (`-show_frames`: it decodes
#            every frame; `--ffprobe-read packets` reads `-show_packets` instead: one line per
#            frame, no decoding, as dorvik), its output line-buffered, as dorvik writes its lines
#            promptly. At most FFPROBE_MAX processes (default 20), on sessions spread evenly over
#            the S: a process reads one session whatever S is, so its cost per frame does not
#            depend on S, and 500 processes decoding would only measure an overloaded machine
#            (which would flatter dorvik).
# After a warm-up, each side's CPU time over the same window (the scheduler's run time of all
# their threads) divided by the frames it printed in that window is its CPU per 1,000 frames; the
# server's CPU over dorvik's window, less its CPU over a window with no reader (ingest and
# recording), divided by S is its CPU per served stream.
#
# Target (exit status 1 when missed): dorvik's CPU per frame at most 1/5 of ffprobe's at every
# count. Needs root. Usage: stream_reader_bench.sh [--sessions 10,100,500] [--seconds 20]
#                      [--cameras 10] [--ffprobe-read frames|packets] [--ffprobe-max 20]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${QUARVEL_DIST_DIR:=$root/build/dist}"
box=${QUARVEL_BENCH_BOX:-qvbench}
rundir=${QUARVEL_TESTBED_RUNDIR:-/run/quarvel-testbed}
sessions_list=10,100,500
seconds=20
cameras=10
warm_up=6
target_share=0.2
ffprobe_read=frames
ffprobe_max=20

while (($#)); do
    case $1 in
        --sessions) sessions_list=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --cameras) cameras=$2; shift 2 ;;
        --ffprobe-read) ffprobe_read=$2; shift 2 ;;
        --ffprobe-max) ffprobe_max=$2; shift 2 ;;
        --inner) inner=1; shift ;;
        *) echo "stream_reader_bench: unknown argument '$1'" >&2; exit 2 ;;
    esac
done

[[ $ffprobe_read == frames || $ffprobe_read == packets ]] ||
    { echo "stream_reader_bench: --ffprobe-read is frames or packets" >&2; exit 2; }
[[ $ffprobe_max =~ ^[1-9][0-9]*$ ]] || { echo "stream_reader_bench: --ffprobe-max is a count" >&2; exit 2; }

if [[ -z ${inner:-} ]]; then
    "$root/testbed/box/up" "$box" >/dev/null
    trap '"$root/testbed/box/down" "$box" >/dev/null 2>&1' EXIT
    status=0
    QUARVEL_BOX_ENV=$rundir/$box/box.env QUARVEL_DIST_DIR=$QUARVEL_DIST_DIR \
        "$root/testbed/box/host-exec" "$box" -- "$0" --inner --sessions "$sessions_list" \
        --seconds "$seconds" --cameras "$cameras" --ffprobe-read "$ffprobe_read" \
        --ffprobe-max "$ffprobe_max" || status=$?
    exit $status
fi

# ---- On the box's host side from here on.
# shellcheck source=tests/e2e/lib/box.sh
source "$root/tests/e2e/lib/box.sh"
# shellcheck source=tests/e2e/lib/quarvel_run.sh
source "$root/tests/e2e/lib/quarvel_run.sh"
box_load
DORVIK=$QUARVEL_DIST_DIR/tools/bin/dorvik
FENNICK=$QUARVEL_DIST_DIR/tools/bin/fennick
scratch=$(mktemp -d)
pids=()
stop_all() {
    if ((${#pids[@]})); then
        kill -TERM "${pids[@]}" 2>/dev/null || true
        wait "${pids[@]}" 2>/dev/null || true
    fi
    pids=()
}
fennick_pid=
cleanup() {
    stop_all
    if [[ -n $fennick_pid ]]; then
        kill -TERM "$fennick_pid" 2>/dev/null || true
        wait "$fennick_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# cpu_seconds PID...: the run time of every thread of the processes, in seconds.
cpu_seconds() {
    local pid total=0 ns
    for pid in "$@"; do
        for ns in $(cat /proc/"$pid"/task/*/schedstat 2>/dev/null | awk '{ print $1 }'); do
            total=$((total + ns))
        done
    done
    awk -v ns="$total" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

# The server stand-in as the host sees it: the corvane process in the box's pid namespace.
server_pid() {
    local pid
    for pid in $(pgrep -x corvane); do
        [[ $(readlink "/proc/$pid/ns/pid") == "$(readlink "/proc/$BOX_INIT_PID/ns/pid")" ]] && {
            echo "$pid"
            return 0
        }
    done
    return 1
}

# Timestamps that keep growing across the files' seams, so that ffprobe's count holds.
"$FENNICK" "--local-interface=$HOST_IP" --pts --fps-primary 30 --fps-secondary 7 --unloop-pts \
    "files=\"$QUARVEL_DIST_DIR/high.ts\";secondary-files=\"$QUARVEL_DIST_DIR/low.ts\";count=$cameras" \
    >"$scratch/fennick.out" 2>&1 &
fennick_pid=$!
ids=()
for _ in $(seq 120); do
    mapfile -t ids < <(qv_api GET ec2/getCamerasEx | jq -r '.[] | select((.mac | startswith("92-61")) and
        (.status == "Online" or .status == "Recording")) | .id | ltrimstr("{") | rtrimstr("}")')
    ((${#ids[@]} >= cameras)) && break
    sleep 0.5
done
((${#ids[@]} >= cameras)) || { echo "stream_reader_bench: the cameras did not go live" >&2; exit 1; }
server=$(server_pid) || { echo "stream_reader_bench: no server process" >&2; exit 1; }

url() { printf 'rtsps://%s:%s/%s?quarvel_stream_id=live%03d&stream=0' "$BOX_IP" "$BOX_VMS_PORT" "${ids[$(($1 % cameras))]}" "$1"; }

# SIDE_frames FILE...: the frames the readers have got so far. dorvik: its frame lines. ffprobe:
# from the timestamp of each reader's last line (one frame is 3000 ticks), since ffprobe prints the
# packets of its first seconds only after analysing the stream, in one burst.
dorvik_frames() { grep -c ' us$' "$1" || true; }
ffprobe_frames() {
    local file
    for file in "$@"; do tail -n 1 "$file"; done |
        awk '/^[0-9]+$/ { n += int($1 / 3000) } END { print n + 0 }'
}
# reading FILE: a reader has printed a frame's timestamp.
reading() { [[ $(tail -n 1 "$1") =~ ^[0-9]+$ ]]; }

# measure SIDE S: prints "CPU_SECONDS FRAMES SERVER_CPU_SECONDS" over the window.
measure() {
    local side=$1 count=$2 i
    local outs=()
    if [[ $side == dorvik ]]; then
        local args=(--timestamps --disable-restart -s "$BOX_IP" -u "$BOX_VMS_USER" -p "$BOX_VMS_PASSWORD")
        for ((i = 0; i < count; i++)); do args+=(--url "$(url "$i")"); done
        "$DORVIK" "${args[@]}" --count "$count" >"$scratch/dorvik.out" 2>"$scratch/dorvik.err" &
        pids+=($!)
        outs=("$scratch/dorvik.out")
    else
        local auth n=$((count < ffprobe_max ? count : ffprobe_max)) session
        auth="$(jq -rn --arg u "$BOX_VMS_USER" '$u | @uri'):$(jq -rn --arg p "$BOX_VMS_PASSWORD" '$p | @uri')@"
        local kind=${ffprobe_read%s}
        for ((i = 0; i < n; i++)); do
            session=$((i * count / n))
            stdbuf -oL ffprobe -v error -rtsp_transport tcp -select_streams v:0 "-show_${ffprobe_read}" \
                -show_entries "$kind=pts" -of csv=p=0 \
                "$(url "$session" | sed "s#rtsps://#rtsps://$auth#")" >"$scratch/ffprobe.$i.out" 2>/dev/null &
            pids+=($!)
            outs+=("$scratch/ffprobe.$i.out")
        done
    fi
    # Every ffprobe is under way first (many starting at once take a while).
    local file waited=0
    [[ $side == dorvik ]] || for file in "${outs[@]}"; do
        while ! reading "$file" && ((waited < 900)); do
            sleep 0.1
            waited=$((waited + 1))
        done
    done
    sleep "$warm_up"
    local cpu0 frames0 server0 cpu1 frames1 server1
    cpu0=$(cpu_seconds "${pids[@]}")
    server0=$(cpu_seconds "$server")
    frames0=$("${side}_frames" "${outs[@]}")
    sleep "$seconds"
    cpu1=$(cpu_seconds "${pids[@]}")
    server1=$(cpu_seconds "$server")
    frames1=$("${side}_frames" "${outs[@]}")
    if [[ $side == dorvik ]] && grep -q 'WARNING: ' "$scratch/dorvik.out"; then
        echo "stream_reader_bench: dorvik warned:" >&2
        grep -m3 'WARNING: ' "$scratch/dorvik.out" >&2
    fi
    stop_all
    awk -v c0="$cpu0" -v c1="$cpu1" -v f0="$frames0" -v f1="$frames1" -v s0="$server0" -v s1="$server1" \
        'BEGIN { printf "%.6f %d %.6f\n", c1 - c0, f1 - f0, s1 - s0 }'
}

# The server's own work (ingest and recording) with no reader, to take off its figures.
server0=$(cpu_seconds "$server")
sleep "$seconds"
server_idle=$(awk -v a="$server0" -v b="$(cpu_seconds "$server")" 'BEGIN { printf "%.6f", b - a }')

met=1
printf '%8s  %22s  %22s  %6s  %26s\n' sessions "dorvik CPU/1000 frames" "ffprobe CPU/1000 frames" share \
    "server CPU/stream (dorvik)"
IFS=, read -ra counts <<<"$sessions_list"
for count in "${counts[@]}"; do
    read -r d_cpu d_frames d_server < <(measure dorvik "$count")
    read -r f_cpu f_frames _ < <(measure ffprobe "$count")
    row=$(awk -v dc="$d_cpu" -v df="$d_frames" -v fc="$f_cpu" -v ff="$f_frames" -v s="$d_server" \
        -v n="$count" -v w="$seconds" -v t="$target_share" -v idle="$server_idle" 'BEGIN {
        d = df > 0 ? dc / df * 1000 : -1; f = ff > 0 ? fc / ff * 1000 : -1
        share = (d > 0 && f > 0) ? d / f : 1
        printf "%8d  %16.1f ms (%6d fr)  %16.1f ms (%6d fr)  %6.3f %s  %20.2f %%\n", n, d * 1000, df,
            f * 1000, ff, share, share <= t ? "ok" : "MISSED", (s - idle) / w / n * 100 }')
    echo "$row"
    [[ $row == *MISSED* ]] && met=0
done
((met)) || exit 1
