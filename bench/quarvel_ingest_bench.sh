#!/usr/bin/env bash
# quarvel's own cost on the host while it measures: frame ingest end to end next to a plain line
# reader, its CPU at the frame-line rate of 1,000 streams, and the warning for a saturated host.
#
# The setup: the real quarvel binary in a real run against a simulated box of its own
# (testbed/box/up qvingest, torn down at the end): connection, server preparation, one real
# virtual camera discovered and recording, and then, as `dorvikBin`, frame_flood, which prints the
# stream reader's lines for the 1,000 streams of the plan (liveStreamsPerCameraRatio 700,
# archiveStreamsPerCameraRatio 300 on the one camera) on command. quarvel thus opens the streams
# and measures exactly as it does with the real reader, box poller included; only the lines are
# made up. Nothing cheaper reaches a measurement phase: the phase needs a box to log in to and a
# server that lists the cameras. The thresholds that a flood breaks by design (stream lag: the
# lines come faster than real time; box CPU: the box shares this machine's) are set out of reach,
# the reader's liveness limit high, the measurement long; the benchmark ends the run with SIGINT.
#
# Three parts, in one run, one after the other:
#   1. Ingest. ROUNDS rounds, each: frame_flood in quarvel's run floods LINES lines as fast as
#      quarvel takes them, then a second frame_flood with the same arguments floods LINES lines
#      into `frame_flood --count-lines` (read(2) and count line feeds). The lines per CPU second
#      of each side: quarvel's CPU time (all its threads, from /proc/PID/task/*/schedstat) over
#      the round, the plain reader's own. Target: quarvel's median at least 40 % of the plain
#      reader's median.
#   2. Paced. frame_flood writes RATE lines per second (default 30,000: 1,000 streams at 30 fps)
#      every TICK_MS for PACE_SECONDS; quarvel's CPU time over that window, as a share of one core.
#      Target: 1 % or less.
#   3. Host saturation. With a CPU burner on every core of the host for three poller periods
#      (lines paced as in 2 meanwhile: progress lines come with frames), every period must warn
#      that the host's CPU is saturated; in the paced part, when the host was less than 90 % busy
#      in every second (nice time aside, as the run counts it), no period may. On a busy machine
#      that second check cannot be made and says so. The first period of each part is left out:
#      it began before the part.
#
# Usage (as root): quarvel_ingest_bench.sh [--rounds 5] [--lines 4000000] [--rate 30000]
#   [--pace-seconds 60] [--tick-ms 1] [--period 10]
# Environment: QUARVEL_DIST_DIR (default build/dist), QUARVEL_FLOOD_BIN (frame_flood),
# QUARVEL_CORVANE_BIN (the server stand-in, for the box), QUARVEL_BENCH_BOX (default qvingest).
# Exit status 0 when every target is met, 1 when one is missed, 2 when the run could not be made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
: "${QUARVEL_DIST_DIR:=$root/build/dist}"
: "${QUARVEL_FLOOD_BIN:=$root/build/bench/frame_flood}"
box=${QUARVEL_BENCH_BOX:-qvingest}
rundir=${QUARVEL_TESTBED_RUNDIR:-/run/quarvel-testbed}
rounds=5
lines=4000000
rate=30000
pace_seconds=60
tick_ms=1
period=10
ingest_target=0.40
cpu_target=0.01
saturated=0.90

while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --lines) lines=$2; shift 2 ;;
        --rate) rate=$2; shift 2 ;;
        --pace-seconds) pace_seconds=$2; shift 2 ;;
        --tick-ms) tick_ms=$2; shift 2 ;;
        --period) period=$2; shift 2 ;;
        *) echo "quarvel_ingest_bench: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ $(id -u) == 0 ]] || { echo "quarvel_ingest_bench: run it as root (it brings up a box)" >&2; exit 2; }
for program in "$QUARVEL_DIST_DIR/quarvel" "$QUARVEL_FLOOD_BIN"; do
    [[ -x $program ]] || { echo "quarvel_ingest_bench: $program is not built" >&2; exit 2; }
done

scratch=$(mktemp -d)
burners=()
plain_pids=()
QV_PID=
stop_burners() {
    if ((${#burners[@]})); then
        kill "${burners[@]}" 2>/dev/null || true
        wait "${burners[@]}" 2>/dev/null || true
    fi
    burners=()
}
cleanup() {
    stop_burners
    if ((${#plain_pids[@]})); then
        kill "${plain_pids[@]}" 2>/dev/null || true
        wait "${plain_pids[@]}" 2>/dev/null || true
    fi
    if [[ -n $QV_PID ]]; then
        kill -INT "$QV_PID" 2>/dev/null || true
        wait "$QV_PID" 2>/dev/null || true
    fi
    "$root/testbed/box/down" "$box" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "Bringing up the box $box..."
"$root/testbed/box/up" "$box" >/dev/null || { echo "quarvel_ingest_bench: no box" >&2; exit 2; }
export QUARVEL_BOX_ENV=$rundir/$box/box.env QUARVEL_SOURCE_DIR=$root QUARVEL_DIST_DIR
# shellcheck source=tests/e2e/lib/box.sh
source "$root/tests/e2e/lib/box.sh"
# shellcheck source=tests/e2e/lib/quarvel_run.sh
source "$root/tests/e2e/lib/quarvel_run.sh"
box_load

# ---- CPU time and host load.
# cpu_seconds PID: the run time of every thread of the process, in seconds.
cpu_seconds() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%.6f", ns / 1e9 }'
}
# main_thread_cpu_seconds PID: the run time of the process's main thread, which reads the frames.
main_thread_cpu_seconds() { awk '{ printf "%.6f", $1 / 1e9 }' /proc/"$1"/task/"$1"/schedstat; }
# host_busy_ticks: "BUSY TOTAL" of the host's /proc/stat, nice time and idle time apart, as
# quarvel counts them.
host_busy_ticks() {
    awk '$1 == "cpu" { print $2 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9; exit }' /proc/stat
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ---- The run.
flood=$scratch/flood
mkdir -p "$flood"
mkfifo "$flood/control"
run=$scratch/run
mkdir -p "$run"
qv_write_conf "$run"
qv_write_ini "$run" unloopViaFennick=false virtualCameraCount=1 streamingTestDurationMinutes=600 \
    cameraDiscoveryTimeoutSeconds=30 sleepBeforeCheckingArchiveSeconds=1 archiveReadingPosS=0 \
    minimumArchiveFreeSpacePerCameraSeconds=10 reportingPeriodSeconds="$period" \
    liveStreamsPerCameraRatio=700 archiveStreamsPerCameraRatio=300 \
    "dorvikBin=$QUARVEL_FLOOD_BIN" dorvikMaxTimeBetweenValidLinesS=36000 \
    cpuUsageThreshold=1.0 worstAllowedStreamLagUs=9000000000000000000
console=$run/console.txt

echo "Starting quarvel; it prepares the server and opens 1,000 streams..."
export QUARVEL_FLOOD_DIR=$flood
qv_start "$run" || exit 2
unset QUARVEL_FLOOD_DIR
if ! qv_wait_console "All streams opened." 300; then
    echo "quarvel_ingest_bench: the run did not reach the measurement" >&2
    tail -20 "$console" >&2
    exit 2
fi
quarvel_pid=$QV_PID

# flood_command DIR TEXT: one command to a frame_flood; waits until it is done and sets WRITTEN to
# the lines it wrote.
flood_command() {
    local dir=$1 text=$2 before
    before=$(wc -l <"$dir/status")
    printf '%s\n' "$text" >"$dir/control"
    while (($(wc -l <"$dir/status") <= before)); do
        kill -0 "$quarvel_pid" 2>/dev/null || { echo "quarvel_ingest_bench: quarvel ended" >&2; tail -20 "$console" >&2; exit 2; }
        sleep 0.05
    done
    WRITTEN=$(tail -1 "$dir/status" | awk '{ print $2 }')
}
# wait_for_progress_lines N: until N more progress lines have appeared on the console.
progress_count() { grep -cE '^    [0-9]+ seconds passed; ' "$console" || true; }
wait_for_progress_lines() {
    local target=$(($(progress_count) + $1))
    while (($(progress_count) < target)); do
        kill -0 "$quarvel_pid" 2>/dev/null || { echo "quarvel_ingest_bench: quarvel ended" >&2; exit 2; }
        sleep 0.2
    done
}
reader_args=()
while read -r url; do reader_args+=(--url "$url"); done <"$flood/urls"
streams=$(wc -l <"$flood/urls")

# ---- 1. Ingest.
echo
echo "1. Frame ingest: $rounds rounds of $lines lines of $streams streams, quarvel and a plain reader"
quarvel_rates=()
plain_rates=()
status=0
for ((round = 1; round <= rounds; round++)); do
    before=$(cpu_seconds "$quarvel_pid")
    flood_command "$flood" "flood $lines"
    sleep 0.05 # the last chunk read is still being handled
    after=$(cpu_seconds "$quarvel_pid")
    quarvel_rate=$(awk -v n="$WRITTEN" -v c="$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" \
        'BEGIN { printf "%.0f", n / c }')

    plain=$scratch/plain.$round
    mkdir -p "$plain"
    mkfifo "$plain/control"
    (QUARVEL_FLOOD_DIR=$plain exec "$QUARVEL_FLOOD_BIN" "${reader_args[@]}" |
        "$QUARVEL_FLOOD_BIN" --count-lines >"$plain/count") &
    plain_pids=($!)
    while ! grep -qx ready "$plain/status" 2>/dev/null; do sleep 0.05; done
    flood_command "$plain" "flood $lines"
    printf 'quit\n' >"$plain/control"
    wait "${plain_pids[@]}"
    plain_pids=()
    read -r plain_lines plain_cpu <"$plain/count"
    plain_rate=$(awk -v n="$plain_lines" -v c="$plain_cpu" 'BEGIN { printf "%.0f", n / c }')
    quarvel_rates+=("$quarvel_rate")
    plain_rates+=("$plain_rate")
    awk -v r="$round" -v q="$quarvel_rate" -v p="$plain_rate" 'BEGIN {
        printf "  round %d: quarvel %.2f M lines per CPU second, plain reader %.2f (%.1f %%)\n",
            r, q / 1e6, p / 1e6, 100 * q / p }'
done
quarvel_median=$(printf '%s\n' "${quarvel_rates[@]}" | median)
plain_median=$(printf '%s\n' "${plain_rates[@]}" | median)
share=$(awk -v q="$quarvel_median" -v p="$plain_median" 'BEGIN { printf "%.4f", q / p }')
met=$(awk -v s="$share" -v t="$ingest_target" 'BEGIN { print (s >= t) ? "met" : "NOT MET" }')
awk -v q="$quarvel_median" -v p="$plain_median" -v s="$share" -v t="$ingest_target" -v m="$met" 'BEGIN {
    printf "Frame ingest: quarvel %.2f M lines per CPU second, plain reader %.2f: %.1f %%; target %.0f %% or more: %s\n",
        q / 1e6, p / 1e6, 100 * s, 100 * t, m }'
[[ $met == met ]] || status=1

# ---- 2. Paced.
echo
echo "2. quarvel's CPU at $rate frame lines per second (written every $tick_ms ms) for $pace_seconds s"
# The host's busy share in every second of the paced part, for the check of part 3.
samples=$scratch/host-seconds
: >"$samples"
(
    prev=$(host_busy_ticks)
    while sleep 1; do
        now=$(host_busy_ticks)
        awk -v p="$prev" -v n="$now" 'BEGIN { split(p, a, " "); split(n, b, " ");
            if (b[2] > a[2]) printf "%.3f\n", (b[1] - a[1]) / (b[2] - a[2]) }'
        prev=$now
    done >>"$samples"
) &
sampler=$!
paced_from=$(progress_count)
main_before=$(main_thread_cpu_seconds "$quarvel_pid")
before=$(cpu_seconds "$quarvel_pid")
started=$(date +%s.%N)
flood_command "$flood" "pace $rate $pace_seconds $tick_ms"
after=$(cpu_seconds "$quarvel_pid")
main_after=$(main_thread_cpu_seconds "$quarvel_pid")
ended=$(date +%s.%N)
paced_to=$(progress_count)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
cpu=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f", b - a }')
core_share=$(awk -v c="$cpu" -v s="$started" -v e="$ended" 'BEGIN { printf "%.5f", c / (e - s) }')
met=$(awk -v s="$core_share" -v t="$cpu_target" 'BEGIN { print (s <= t) ? "met" : "NOT MET" }')
awk -v n="$WRITTEN" -v s="$started" -v e="$ended" -v c="$core_share" -v t="$cpu_target" -v m="$met" \
    -v cpu="$cpu" -v p="$period" 'BEGIN {
    printf "quarvel at %.0f lines per second (its box poller every %d s): %.3f CPU seconds in %.1f s, %.2f %% of one core; target %.0f %% or less: %s\n",
        n / (e - s), p, cpu, e - s, 100 * c, 100 * t, m }'
awk -v a="$main_before" -v b="$main_after" -v c="$cpu" 'BEGIN {
    printf "  of which the main thread (frames, statistics, progress lines) %.3f s, the other threads (box poller, signals) %.3f s\n", b - a, c - (b - a) }'
[[ $met == met ]] || status=1

# ---- 3. Host saturation.
echo
echo "3. The host-saturation warning (progress lines come with frames, so lines keep flowing)"
# warnings_after FROM TO: for each of the progress lines FROM+1 to TO (counted from 1), "yes" when a
# host warning follows it, else "no".
warnings_after() {
    awk -v from="$1" -v to="$2" '
        /^    [0-9]+ seconds passed; / { n++; next }
        /^    WARNING: Host CPU usage: / { warned[n] = 1 }
        END { for (i = from + 1; i <= to; i++) print (i in warned) ? "yes" : "no" }' "$console"
}
percent() { awk -v f="$1" 'BEGIN { printf "%.0f", 100 * f }'; }
# The first progress line of a part covers time before it.
quiet=$(warnings_after "$((paced_from + 1))" "$paced_to")
busiest=$(sort -g "$samples" | tail -1)
if [[ -z $quiet ]]; then
    echo "  Quiet host: no whole poller period in the paced part; not checked (a longer --pace-seconds helps)"
elif awk -v b="$busiest" -v t="$saturated" 'BEGIN { exit !(b < t) }'; then
    if grep -q yes <<<"$quiet"; then
        echo "  Quiet host (at most $(percent "$busiest") % busy in any second): a warning came: NOT MET"
        status=1
    else
        echo "  Quiet host (at most $(percent "$busiest") % busy in any second): no warning in $(wc -l <<<"$quiet") period(s): met"
    fi
else
    echo "  Quiet host: this machine was up to $(percent "$busiest") % busy in some second of the paced part, so no check; $(grep -c yes <<<"$quiet" || true) of $(wc -l <<<"$quiet") period(s) warned"
fi
burn_seconds=$((3 * period + 2))
burn_from=$(progress_count)
before_status=$(wc -l <"$flood/status")
printf 'pace %s %s %s\n' "$rate" "$burn_seconds" "$tick_ms" >"$flood/control"
for ((cpu_index = 0; cpu_index < $(nproc); cpu_index++)); do
    (exec sh -c 'while :; do :; done') &
    burners+=($!)
done
while (($(wc -l <"$flood/status") <= before_status)); do
    kill -0 "$quarvel_pid" 2>/dev/null || { echo "quarvel_ingest_bench: quarvel ended" >&2; exit 2; }
    sleep 0.2
done
stop_burners
burn_to=$(progress_count)
burning=$(warnings_after "$((burn_from + 1))" "$burn_to")
if [[ -z $burning ]]; then
    echo "  Burners on all $(nproc) cores: no whole poller period; NOT MET"
    status=1
elif grep -q no <<<"$burning"; then
    echo "  Burners on all $(nproc) cores: $(grep -c yes <<<"$burning" || true) of $(wc -l <<<"$burning") period(s) warned: NOT MET"
    status=1
else
    echo "  Burners on all $(nproc) cores: every period warned ($(wc -l <<<"$burning")): \"$(grep -E '^    WARNING: Host CPU usage: ' "$console" | tail -1 | sed 's/^ *//')\": met"
fi

kill -INT "$quarvel_pid"
qv_finish
echo
echo "quarvel ended with status $QV_STATUS (130: the benchmark's SIGINT)"
[[ $QV_STATUS == 130 ]] || { tail -20 "$console"; status=2; }
exit $status
