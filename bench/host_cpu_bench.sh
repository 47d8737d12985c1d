#!/usr/bin/env bash
# The host's share of a run: the CPU that the camera tool, the stream reader and quarvel itself
# use on the host at several camera counts, to size the host a benchmark needs.
#
# A box of its own (testbed/box/up qvhostcpu, torn down at the end; no CPU or memory budget, a
# 16 GB storage so that the archive readers never reach recordings already recycled) with the
# server stand-in. For each camera count (default 10, 50 and 200), one after the other, a real
# quarvel run of one load test with the default stream ratios (one live stream per camera, one
# archive stream per five), measuring for MINUTES (default 2) with the default reporting period of
# 60 s; thresholds are set out of reach, so each run measures whether or not the box keeps up. The
# cameras are registered with the server rather than discovered: the stand-in's discovery socket
# drops what overflows its receive buffer, about 120 of the answers that all cameras send at once,
# and 200 cameras then take longer than any sane timeout to be found.
# Over each measurement phase (from "All streams opened." to the statistics), sampled every
# 2 seconds: the CPU time of fennick, dorvik and quarvel (all threads), as % of one core, and
# quarvel's box commands (the ssh clients it runs and waits for). The last progress line of each
# run follows the table: where the box did not keep up, its lag and drops show it.
#
# No target: it fails (exit status 1) only when a run does not reach its measurement. Needs root.
# Usage: host_cpu_bench.sh [--cameras 10,50,200] [--minutes 2]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/quarvel_run_bench.sh
source "$here/lib/quarvel_run_bench.sh"
camera_list=10,50,200
minutes=2
args=("$@")

while (($#)); do
    case $1 in
        --cameras) camera_list=$2; shift 2 ;;
        --minutes) minutes=$2; shift 2 ;;
        --inner) shift ;;
        *) echo "host_cpu_bench: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ $minutes =~ ^[1-9][0-9]*$ && $camera_list =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
    {
        echo "host_cpu_bench: --minutes takes a whole number, --cameras a list of them, above 0" >&2
        exit 2
    }

QUARVEL_BOX_STORAGE_MB=${QUARVEL_BOX_STORAGE_MB:-16384} \
    qb_enter_box "${QUARVEL_BENCH_BOX:-qvhostcpu}" "$here/host_cpu_bench.sh" "${args[@]}"

# ---- On the box's host side from here on.
scratch=$(mktemp -d)
trap 'qb_stop; rm -rf "$scratch"' EXIT

# measure CAMERAS: one run; prints its row, or fails when it never measured.
measure() {
    local cameras=$1 dir=$scratch/$1
    local streams=$((cameras + (cameras + 4) / 5))
    qb_prepare_run "$dir" "virtualCameraCount=$cameras" "streamingTestDurationMinutes=$minutes" \
        addCamerasManually=true sleepBeforeCheckingArchiveSeconds=20 archiveReadingPosS=5 \
        streamReadyTimeoutS=180 archiveBitratePerCameraMbps=3 \
        minimumArchiveFreeSpacePerCameraSeconds=60 "${QB_NO_VERDICT_SETTINGS[@]}"
    qb_start "$dir"
    local window=
    if qb_wait_measuring 1 1800; then
        window=$(qb_cost_window 1 2) || window=
    fi
    qb_finish
    progress[$cameras]=$(grep -E '^    [0-9]+ seconds passed; ' "$dir/console.txt" | tail -n 1)
    verdicts[$cameras]=$(qb_verdict)
    if [[ -z $window ]]; then
        printf '%7d  %7d  not measured: %s\n' "$cameras" "$streams" "${verdicts[$cameras]}"
        return 1
    fi
    local quarvel box_commands fennick dorvik seconds lines_per_s
    read -r quarvel box_commands fennick dorvik seconds lines_per_s _ <<<"$window"
    awk -v c="$cameras" -v n="$streams" -v l="$lines_per_s" -v f="$fennick" -v d="$dorvik" \
        -v q="$quarvel" -v b="$box_commands" -v s="$seconds" 'BEGIN {
        total = f + d + q + b
        printf "%7d  %7d  %7d  %7.2f  %7.2f  %7.2f  %7.2f  %7.2f  %10.3f  %4.0f\n", c, n, l,
            f, d, q, b, total, total / c, s }'
}

echo "host_cpu_bench: cameras $camera_list, measuring $minutes min each (started $(date '+%F %T'))"
echo "CPU over each measurement phase, % of one core:"
printf '%7s  %7s  %7s  %7s  %7s  %7s  %7s  %7s  %10s  %4s\n' cameras streams lines/s fennick \
    dorvik quarvel ssh total "per camera" s
declare -A progress verdicts
status=0
IFS=, read -ra counts <<<"$camera_list"
for cameras in "${counts[@]}"; do
    measure "$cameras" || status=1
done
echo "(ssh: quarvel's box commands. Each run's last progress line and verdict:)"
for cameras in "${counts[@]}"; do
    printf '%5d cameras: %s\n               %s\n' "$cameras" "${progress[$cameras]#    }" \
        "${verdicts[$cameras]}"
done
exit $status
