#pragma once
// The "Box properties detected:" report shown once the box's facts are known.

#include <string>

#include "quarvel/box/box_connection.h"
#include "quarvel/config/settings.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/linux_distribution.h"

namespace quarvel {

// Reads the box's facts, reports them with their warnings and returns them.
BoxPlatform _obtain_box_platform(const BoxConnection& connection,
                                 const LinuxDistribution& linux_distribution,
                                 const BoxPlatformSettings& settings = {});

// The report's text for the given facts and free RAM.
std::string _format_box_properties(const BoxConnection& connection, const BoxPlatform& platform,
                                   long long ram_free_bytes);

}  // namespace quarvel
