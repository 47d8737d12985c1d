/*
 * Supplies the version text, using "development" when the build's is empty.
 */
#include "quarvel/run/release_version.h"

namespace quarvel {

std::string vms_version() {
    std::string version = QUARVEL_RELEASE_VERSION;
    return version.empty() ? "development" : version;
}

}  // namespace quarvel
