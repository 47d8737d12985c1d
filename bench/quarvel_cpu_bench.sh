#!/usr/bin/env bash
# Quarvel's own CPU while it measures 120 streams from the real tools: is the benchmark cheap
# enough never to be the bottleneck itself?
#
# A box of its own (testbed/box/up qvcpu, torn down at the end; no CPU or memory budget, an 8 GB
# storage so that the archive readers never reach recordings already recycled) with the server
# stand-in; one real quarvel run of one load test: 100 cameras with the default stream ratios, one
# live stream each and one archive stream per five cameras (100 live and 20 archive streams, 3,600
# frame lines a second at 30 fps), measuring for MINUTES (default 3) with the default reporting
# period of 60 s. Thresholds are set out of reach so that a loaded machine cannot cut the
# measurement short. The cameras are registered with the server rather than discovered: the
# stand-in's discovery socket drops the answers that overflow its receive buffer when all cameras
# answer at once, and 100 cameras could then not all be found within any sane timeout.
#
# Over the measurement phase (from "All streams opened." to the statistics), sampled every
# 2 seconds: the CPU time of all of quarvel's threads (user and system, the threads that ended
# too), shown as % of one core; beside it, for scale, its box commands (the ssh clients it runs
# and waits for), the camera tool and the stream reader.
#
# Target (exit status 1 when missed): quarvel at 1 % of one core or less. Needs root.
# Usage: quarvel_cpu_bench.sh [--cameras 100] [--minutes 3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/quarvel_run_bench.sh
source "$here/lib/quarvel_run_bench.sh"
cameras=100
minutes=3
target_percent=1
args=("$@")

while (($#)); do
    case $1 in
        --cameras) cameras=$2; shift 2 ;;
        --minutes) minutes=$2; shift 2 ;;
        --inner) shift ;;
        *) echo "quarvel_cpu_bench: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ $minutes =~ ^[1-9][0-9]*$ && $cameras =~ ^[1-9][0-9]*$ ]] ||
    { echo "quarvel_cpu_bench: --minutes and --cameras take a whole number above 0" >&2; exit 2; }

QUARVEL_BOX_STORAGE_MB=${QUARVEL_BOX_STORAGE_MB:-8192} \
    qb_enter_box "${QUARVEL_BENCH_BOX:-qvcpu}" "$here/quarvel_cpu_bench.sh" "${args[@]}"

# ---- On the box's host side from here on.
scratch=$(mktemp -d)
trap 'qb_stop; rm -rf "$scratch"' EXIT
live=$cameras
archive=$(((cameras + 4) / 5))
qb_prepare_run "$scratch" "virtualCameraCount=$cameras" "streamingTestDurationMinutes=$minutes" \
    addCamerasManually=true sleepBeforeCheckingArchiveSeconds=20 archiveReadingPosS=5 \
    streamReadyTimeoutS=180 archiveBitratePerCameraMbps=3 \
    minimumArchiveFreeSpacePerCameraSeconds=60 \
    "${QB_NO_VERDICT_SETTINGS[@]}"
echo "quarvel_cpu_bench: $cameras cameras, $live live and $archive archive streams" \
    "($(((live + archive) * 30)) frame lines a second), measuring $minutes min"
qb_start "$scratch"
qb_wait_measuring 1 1200 || {
    echo "quarvel_cpu_bench: the run did not reach its measurement; its console ends:" >&2
    tail -n 15 "$scratch/console.txt" >&2
    exit 1
}
window=$(qb_cost_window 1 2) || {
    echo "quarvel_cpu_bench: the measurement ended before it could be sampled" >&2
    exit 1
}
read -r quarvel box_commands fennick dorvik seconds lines_per_s writes_per_s wakeups_per_s \
    <<<"$window"
qb_finish
echo "quarvel_cpu_bench: quarvel ended with status $QB_STATUS: $(qb_verdict)"
grep -E '^    [0-9]+ seconds passed; ' "$scratch/console.txt" | tail -n 1
printf 'over %.0f s of measurement: %d frame lines a second (of %d), which dorvik wrote in %d\n' \
    "$seconds" "$lines_per_s" "$(((live + archive) * 30))" "$writes_per_s"
printf 'writes a second, and quarvel'"'"'s frame loop woke %d times a second;' "$wakeups_per_s"
printf ' CPU as %% of one core:\n'
printf '  fennick %.2f %%, dorvik %.2f %%, quarvel'"'"'s box commands (ssh) %.2f %%\n' \
    "$fennick" "$dorvik" "$box_commands"
awk -v q="$quarvel" -v t="$target_percent" -v l="$lines_per_s" 'BEGIN {
    printf "  quarvel %.2f %% (%.2f us a frame line; target at most %.0f %%) %s\n", q,
        (l > 0 ? q * 1e4 / l : 0), t, (q <= t ? "ok" : "MISSED")
    exit !(q <= t) }'
