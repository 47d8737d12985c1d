#pragma once

#include <string>

namespace quarvel {

// The four-part release version a release build supplies, else "development".
std::string vms_version();

}  // namespace quarvel
