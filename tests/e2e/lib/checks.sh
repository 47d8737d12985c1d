# Checks for the e2e scripts: one "ok - NAME" or "FAILED - NAME" line each (with details
# indented below a failure), counted in `passed` and `failed`. Source it from bash.

passed=0
failed=0

# pass NAME
pass() {
    echo "ok - $1"
    passed=$((passed + 1))
}
# fail NAME [DETAIL...]
fail() {
    echo "FAILED - $1"
    shift
    if [[ $# -gt 0 ]]; then printf '    %s\n' "$@"; fi
    failed=$((failed + 1))
}
# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "expected: '$2'" "actual:   '$3'"; fi
}
# expect_match NAME REGEX ACTUAL
expect_match() {
    if [[ $3 =~ $2 ]]; then pass "$1"; else fail "$1" "expected to match: $2" "actual: '$3'"; fi
}
# expect_contains NAME TEXT PART: TEXT contains PART literally.
expect_contains() {
    if [[ $2 == *"$3"* ]]; then pass "$1"; else fail "$1" "expected to contain: '$3'" "in: '$2'"; fi
}
# expect_not_contains NAME TEXT PART
expect_not_contains() {
    if [[ $2 != *"$3"* ]]; then pass "$1"; else fail "$1" "expected not to contain: '$3'"; fi
}
# checks_summary [PREFIX]: prints the counts; succeeds when nothing failed (the script's status).
checks_summary() {
    echo "${1:+$1: }$passed passed, $failed failed"
    [[ $failed -eq 0 ]]
}
