# Shared by testbed/corvane/{install,uninstall}: the box to act on and how to run the in-box part.
# Sourced, not run.

QV_CORVANE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QV_TESTBED_DIR=$(dirname "$QV_CORVANE_DIR")
QV_SOURCE_DIR=$(dirname "$QV_TESTBED_DIR")

corvane_die() {
    echo "testbed/corvane: $*" >&2
    exit 1
}

# Loads box.env of box $1 (BOX_STATE_DIR, BOX_NAME, ...).
corvane_load_box() {
    local rundir=${QUARVEL_TESTBED_RUNDIR:-/run/quarvel-testbed}
    [[ $1 =~ ^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$ ]] || corvane_die "invalid box name '$1'"
    local env=$rundir/$1/box.env
    [[ $(id -u) -eq 0 ]] || corvane_die "must run as root"
    [[ -r $env ]] || corvane_die "box $1 is not up (no $env; testbed/box/up $1)"
    # shellcheck disable=SC1090
    source "$env"
}

# corvane_box_script ARG...: runs box-install inside the box with ARG..., together with the files
# of the staging directory $2 when the first argument is "install".
corvane_box_script() (
    local stage
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    cp "$QV_CORVANE_DIR/box-install" "$stage/"
    if [[ $1 == install ]]; then
        cp -a "$2/." "$stage/"
    fi
    # The files travel as a tar stream on standard input: the box's file system is reachable from
    # the host only through /proc/PID/root, where the box's absolute links would lead astray.
    local args=("$@")
    [[ ${args[0]} == install ]] && args[1]=.
    tar -C "$stage" -cf - . | "$QV_TESTBED_DIR/box/exec" "$BOX_NAME" -- /bin/bash -c '
        set -e
        stage=$(mktemp -d)
        trap "rm -rf \"\$stage\"" EXIT
        tar -xf - -C "$stage"
        cd "$stage"
        if [ "$1" = install ]; then set -- install "$stage" "${@:3}"; fi
        bash "$stage/box-install" "$@"' box-install "${args[@]}"
)
