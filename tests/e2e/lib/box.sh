# Helpers for e2e tests that use the simulated box (tests registered with quarvel_add_box_test).
# Source it from bash. Needs QUARVEL_BOX_ENV (the box's box.env), which the CTest helper sets.

QV_E2E_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Loads the box's facts and credentials (BOX_IP, BOX_ROOT_PASSWORD, BOX_SSH_KEY, ...; see
# testbed/README.md) into the shell.
box_load() {
  [[ -n ${QUARVEL_BOX_ENV:-} && -r $QUARVEL_BOX_ENV ]] || {
    echo "box_load: no box.env at '${QUARVEL_BOX_ENV:-}' (is the testbed_box fixture up?)" >&2
    return 1
  }
  # shellcheck disable=SC1090
  source "$QUARVEL_BOX_ENV"
}

# box_exec CMD...: runs CMD inside the box as its root.
box_exec() { "$BOX_TESTBED_DIR/exec" "$BOX_NAME" -- "$@"; }

# box_host_exec CMD...: runs CMD on the host side (the network that reaches the box).
box_host_exec() { "$BOX_TESTBED_DIR/host-exec" "$BOX_NAME" -- "$@"; }

# box_telnet USER PASSWORD CMD [TIMEOUT_S]: runs CMD over a Telnet login on the box; prints its
# output (standard output and error mixed, as a terminal shows them).
box_telnet() {
  TELNET_PASSWORD=$2 box_host_exec "$QV_E2E_LIB_DIR/telnet-run" "$BOX_IP" "$BOX_TELNET_PORT" \
    "$1" "$3" "${4:-20}"
}
