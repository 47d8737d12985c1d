#!/usr/bin/env bash
# E2E test of the box's CPU load helper (tests/e2e/lib/box_cpu_load.sh) on the shared simulated box:
# it starts a busy loop in the box, says that it runs, and stop ends it.
# Run by CTest through quarvel_add_box_test (needs QUARVEL_BOX_ENV); exits 1 when any check fails.
set -uo pipefail
# shellcheck source=tests/e2e/lib/box.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/box.sh"
# shellcheck source=tests/e2e/lib/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/checks.sh"
box_load || exit 1
: "${QUARVEL_SOURCE_DIR:?}"
CPU_LOAD=$QUARVEL_SOURCE_DIR/tests/e2e/lib/box_cpu_load.sh
trap '"$CPU_LOAD" stop "$BOX_NAME" >/dev/null 2>&1' EXIT

"$CPU_LOAD" start "$BOX_NAME" 1
if "$CPU_LOAD" status "$BOX_NAME" >/dev/null; then pass "a busy loop runs in the box"; else
    fail "a busy loop runs in the box"
fi
"$CPU_LOAD" stop "$BOX_NAME"
if ! "$CPU_LOAD" status "$BOX_NAME" >/dev/null; then pass "stop ends it"; else fail "stop ends it"; fi

checks_summary
