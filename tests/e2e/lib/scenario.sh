# The prologue of an e2e scenario that runs quarvel against the simulated box: strict mode, the
# box and quarvel helpers, the box's facts, and the directories CTest hands over. Source it first;
# it sets `here` to the scenario's directory and exits the scenario when the box is not there.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
# shellcheck source=tests/e2e/lib/box.sh
source "$here/lib/box.sh"
# shellcheck source=tests/e2e/lib/quarvel_run.sh
source "$here/lib/quarvel_run.sh"
box_load || exit 1
: "${QUARVEL_SOURCE_DIR:?}" "${QUARVEL_BINARY_DIR:?}" "${QUARVEL_DIST_DIR:?}"
