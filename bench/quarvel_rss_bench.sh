#!/usr/bin/env bash
# Quarvel's memory over a long measurement: does its resident set stay flat while frames flow?
#
# A box of its own (testbed/box/up qvrss, torn down at the end; no CPU or memory budget) with the
# server stand-in; one real quarvel run of one load test with the real tools: 25 cameras, one live
# and one archive stream each (50 streams), measuring for MINUTES (default 120). Quarvel's RSS
# (VmRSS, and its anonymous part, which a leak would grow, while the program's file pages come and
# go with the page cache) is sampled when the measurement begins and then each minute, with its CPU
# over that minute; thresholds are set out of reach so that a loaded machine cannot cut the
# measurement short.
#
# Target (exit status 1 when missed): the RSS of the last sample within 10 % of the RSS after
# 5 minutes (after 1 minute when MINUTES is under 10, a short mode that checks the benchmark
# itself), and the anonymous part too. An RSS that falls further while the anonymous part holds is
# no fault of quarvel's and passes: on a machine whose page cache is full (the box's recordings
# fill it), the kernel takes back pages of quarvel's executable that it has not touched lately.
#
# Needs root. Usage: quarvel_rss_bench.sh [--minutes 120] [--cameras 25]; the default of --minutes
# comes from QUARVEL_RSS_BENCH_MINUTES when set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/lib/quarvel_run_bench.sh
source "$here/lib/quarvel_run_bench.sh"
minutes=${QUARVEL_RSS_BENCH_MINUTES:-120}
cameras=25
target_change=0.10
args=("$@")

while (($#)); do
    case $1 in
        --minutes) minutes=$2; shift 2 ;;
        --cameras) cameras=$2; shift 2 ;;
        --inner) shift ;;
        *) echo "quarvel_rss_bench: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
[[ $minutes =~ ^[1-9][0-9]*$ && $cameras =~ ^[1-9][0-9]*$ ]] ||
    { echo "quarvel_rss_bench: --minutes and --cameras take a whole number above 0" >&2; exit 2; }
reference_minute=5
((minutes >= 10)) || reference_minute=1

qb_enter_box "${QUARVEL_BENCH_BOX:-qvrss}" "$here/quarvel_rss_bench.sh" "${args[@]}"

# ---- On the box's host side from here on.
scratch=$(mktemp -d)
trap 'qb_stop; rm -rf "$scratch"' EXIT
qb_prepare_run "$scratch" "virtualCameraCount=$cameras" liveStreamsPerCameraRatio=1.0 \
    archiveStreamsPerCameraRatio=1.0 "streamingTestDurationMinutes=$minutes" \
    cameraDiscoveryTimeoutSeconds=300 sleepBeforeCheckingArchiveSeconds=20 archiveReadingPosS=5 \
    streamReadyTimeoutS=120 archiveBitratePerCameraMbps=3 \
    minimumArchiveFreeSpacePerCameraSeconds=60 \
    "${QB_NO_VERDICT_SETTINGS[@]}"
echo "quarvel_rss_bench: $cameras cameras, $((cameras * 2)) streams, measuring $minutes min;" \
    "RSS sampled each minute (started $(date '+%F %T'))"
qb_start "$scratch"
qb_wait_measuring 1 900 || {
    echo "quarvel_rss_bench: the run did not reach its measurement; its console ends:" >&2
    tail -n 15 "$scratch/console.txt" >&2
    exit 1
}

printf '%6s  %10s  %15s  %22s\n' minute "RSS (MB)" "anonymous (MB)" "CPU (% of one core)"
started=$SECONDS
minute=0
reference_kb=
reference_anon_kb=
last_kb=
last_anon_kb=
last_minute=
cpu_before=$(qb_cpu_ms "$QB_PID")
while qb_measuring 1; do
    rss=$(qb_rss_kb "$QB_PID")
    anon=$(qb_rss_kb "$QB_PID" RssAnon)
    cpu=$(qb_cpu_ms "$QB_PID")
    if [[ -z $rss || -z $cpu ]] || ! qb_measuring 1; then break; fi
    cpu_share=-
    ((minute == 0)) ||
        cpu_share=$(awk -v c="$((cpu - cpu_before))" 'BEGIN { printf "%.2f", c / 600 }')
    printf '%6d  %10.1f  %15.1f  %22s\n' "$minute" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
        "$(awk -v k="$anon" 'BEGIN { print k / 1024 }')" "$cpu_share"
    if ((minute == reference_minute)); then
        reference_kb=$rss
        reference_anon_kb=$anon
    fi
    last_kb=$rss
    last_anon_kb=$anon
    last_minute=$minute
    cpu_before=$cpu
    minute=$((minute + 1))
    # Each sample a minute after the phase began, whatever a sample itself took.
    while ((SECONDS < started + minute * 60)) && qb_measuring 1; do sleep 1; done
done
qb_finish
echo "quarvel_rss_bench: quarvel ended with status $QB_STATUS: $(qb_verdict)"
if [[ -z $reference_kb ]] || ((last_minute <= reference_minute)); then
    echo "quarvel_rss_bench: the measurement ended before minute $((reference_minute + 1))" >&2
    exit 1
fi
awk -v r="$reference_kb" -v l="$last_kb" -v ra="$reference_anon_kb" -v la="$last_anon_kb" \
    -v rm="$reference_minute" -v lm="$last_minute" -v t="$target_change" 'BEGIN {
    change = (l - r) / r; anon_change = (la - ra) / ra
    anon_met = anon_change <= t && anon_change >= -t
    verdict = change > t ? "MISSED" : change >= -t ? "ok" : \
        anon_met ? "below: file pages the kernel took back" : "MISSED"
    printf "RSS after %d min %.1f MB, at minute %d %.1f MB: %+.1f %% (target within %.0f %%) %s\n",
        rm, r / 1024, lm, l / 1024, change * 100, t * 100, verdict
    printf "anonymous: %.1f MB, then %.1f MB: %+.1f %% %s\n", ra / 1024, la / 1024,
        anon_change * 100, (anon_met ? "ok" : "MISSED")
    exit verdict == "MISSED" || !anon_met }'
