#!/usr/bin/env bash
# E2E test of the results a person keeps, on the simulated box with the server stand-in and the
# real load tools: a run on a terminal (a pseudo-terminal of `script`) with --export-json and
# --report-html shows the live progress lines, keeps them out of the log, and leaves a JSON file
# that matches share/results.schema.json and an HTML report that headless Chromium renders without
# a console error (skipped without chromium); a run interrupted by SIGINT during its second load
# test leaves the first load test complete and the verdict "interrupted". The files of the last
# run stay in $QUARVEL_BINARY_DIR/results_export_e2e for a look.
# shellcheck source=tests/e2e/lib/scenario.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/scenario.sh"
VALIDATE=$QUARVEL_SOURCE_DIR/tests/support/validate_results.py
keep=$QUARVEL_BINARY_DIR/results_export_e2e

scratch=$(mktemp -d)
cleanup() {
    qv_abandon
    rm -rf "$scratch"
}
trap cleanup EXIT
rm -rf "$keep" && mkdir -p "$keep"

qv_default_server_ready

# new_run NAME [KEY=VALUE...]: a run directory with an archive wait long enough for a progress
# line; sets RUN.
new_run() {
    qv_new_run "$scratch/$1" sleepBeforeCheckingArchiveSeconds=4 reportingPeriodSeconds=5 "${@:2}"
}

# validates NAME FILE: FILE matches the schema.
validates() {
    local errors status=0
    errors=$(python3 "$VALIDATE" "$2" 2>&1) || status=$?
    case $status in
    0) pass "$1" ;;
    77) echo "skipped - $1: python3-jsonschema is not installed" ;;
    *) fail "$1" "$errors" ;;
    esac
}

# ---- On a terminal: one load test with both files.
new_run terminal virtualCameraCount=1
status=0
(cd "$RUN" && TERM=xterm script -qfec "$(printf '%q ' "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- \
    "$QUARVEL_DIST_DIR/quarvel" --export-json results.json --report-html report.html)" \
    typescript.txt >/dev/null 2>&1) || status=$?
screen=$(cat "$RUN/typescript.txt")
expect_eq "terminal run: status" 0 "$status"
cr=$'\r' esc=$'\e'
expect_contains "terminal run: the archive wait counts down in place" "$screen" \
    "${cr}${esc}[K    Waiting for the archives: 4 s left${cr}${esc}[K    Waiting for the archives: 3 s left"
# shows_countdown NAME WHAT: the typescript has two lines "WHAT: N s left", each replacing the last.
shows_countdown() {
    local count
    count=$(LC_ALL=C grep -aoE "${cr}${esc}\\[K$2: [0-9]+ s left" "$RUN/typescript.txt" | wc -l)
    if ((count >= 2)); then pass "$1 ($count updates)"; else fail "$1" "$count updates"; fi
}
shows_countdown "terminal run: discovery shows its time left" "    Waiting for the cameras"
shows_countdown "terminal run: the measurement shows its time left" "    Streaming test"
# The line is erased before the next console line, which starts at the line's beginning.
expect_contains "terminal run: the line goes before the next console line" "$screen" \
    "${cr}${esc}[K    Streaming test..."
expect_not_contains "terminal run: no progress in the log" "$(cat "$RUN/quarvel.log")" " s left"
expect_contains "terminal run: the verdict" "$screen" "SUCCESS: All tests finished."
cp "$RUN/results.json" "$RUN/report.html" "$keep/" 2>/dev/null
validates "terminal run: the JSON file matches the schema" "$RUN/results.json"
json=$RUN/results.json
expect_eq "terminal run: verdict, status, one load test passed" "SUCCESS 0 1 passed" \
    "$(jq -r '[.run.verdict, .run.exit_status, (.load_tests | length), .load_tests[0].status] | join(" ")' "$json")"
expect_eq "terminal run: the load test's figures" "1 1 1 true true true" \
    "$(jq -r '.load_tests[0] | [.camera_count, .live_stream_count, .archive_stream_count,
        (.samples | length >= 3), (.statistics.cpu_usage_max != null),
        (.ram_free_before_bytes > 0 and .ram_free_after_bytes > 0)] | join(" ")' "$json")"
expect_eq "terminal run: the box, the server and the clocks" "true true true" \
    "$(jq -r '[(.box.cpu_count > 0), (.server.port == '"$BOX_VMS_PORT"'),
        (.load_tests[0].clock_comparison.host_s > 60)] | join(" ")' "$json")"
expect_eq "terminal run: passwords masked" "******** ********" \
    "$(jq -r '[.settings.conf.boxPassword, .settings.conf.vmsPassword] | join(" ")' "$json")"
expect_not_contains "terminal run: no password in the files" \
    "$(cat "$RUN/results.json" "$RUN/report.html")" "$BOX_VMS_PASSWORD"
expect_contains "terminal run: the report's summary" "$(cat "$RUN/report.html")" \
    '<span class="verdict SUCCESS">SUCCESS</span>'

# Headless Chromium renders the report: no console error, and a screenshot.
chromium_bin=$(command -v chromium || true)
if [[ -z $chromium_bin ]]; then
    echo "skipped - the report renders in Chromium: chromium is not installed"
else
    # A page script would report its errors on the console; the report has none, so any error
    # there comes from the page itself (a resource it cannot load, a malformed SVG).
    profile=$(mktemp -d)
    log=$(timeout 60 "$chromium_bin" --headless --no-sandbox --disable-gpu --user-data-dir="$profile" \
        --enable-logging=stderr --v=0 --window-size=1200,2000 \
        --screenshot="$keep/report.png" "file://$keep/report.html" 2>&1)
    rm -rf "$profile"
    if [[ -s $keep/report.png ]]; then
        pass "the report renders in Chromium (screenshot $keep/report.png)"
    else
        fail "the report renders in Chromium" "$log"
    fi
    expect_eq "the report gives no console message" "" "$(grep -E 'CONSOLE|Uncaught' <<<"$log")"
fi

# ---- On a pipe, SIGINT during the second load test.
new_run interrupted "virtualCameraCount=1, 2"
qv_start "$RUN" --export-json results.json
if qv_wait_console "Load test #2: " 240; then
    sleep 1
    kill -INT "$QV_PID"
    qv_finish
    expect_eq "interrupted run: status" 130 "$QV_STATUS"
    expect_not_contains "interrupted run: no progress line on a pipe" "$QV_OUT" " s left"
    cp "$RUN/results.json" "$keep/interrupted.json" 2>/dev/null
    validates "interrupted run: the JSON file matches the schema" "$RUN/results.json"
    expect_eq "interrupted run: verdict, status, the load tests" "interrupted 130 passed interrupted" \
        "$(jq -r '[.run.verdict, .run.exit_status, .load_tests[].status] | join(" ")' \
            "$RUN/results.json")"
    expect_eq "interrupted run: the first load test is complete" "1 true true 0 0" \
        "$(jq -r '.load_tests[0] | [.camera_count, (.samples | length >= 3),
            (.statistics.streaming_test_duration_s >= 60), .statistics.live.frame_drops,
            .statistics.archive.frame_drops] | join(" ")' "$RUN/results.json")"
else
    fail "interrupted run: the second load test begins" "$(cat "$RUN/console.txt")"
    qv_abandon
fi
qv_expect_no_tools "no load tool is left running"
checks_summary
