#pragma once
// Time-based (version 1) UUIDs, as the host makes them: unique per call, so that a marker built
// from one cannot appear in output by chance.

#include <string>

namespace quarvel {

// "xxxxxxxx-xxxx-1xxx-xxxx-xxxxxxxxxxxx", lower case.
std::string time_based_uuid();

}  // namespace quarvel
