// The warning that the host's own CPU was saturated over a period of a load test.
#include "quarvel/loadtest/host_saturation.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel {
namespace {

TEST(HostSaturation, WarnsOnlyAboveNinetyPercentOfAPeriod) {
    const HostCpuTimes prev{10, 50};
    struct Case {
        std::optional<HostCpuTimes> prev;
        std::optional<HostCpuTimes> now;
        std::optional<std::string> warning;
    };
    for (const auto& [from, to, warning] : std::vector<Case>{
             {prev, HostCpuTimes{19.65, 60},
              "    WARNING: Host CPU usage: 96%. The host is "
              "overloaded, it can affect test results: the limit "
              "found may be the host's, not the box's."},
             {prev, HostCpuTimes{19.01, 60},
              "    WARNING: Host CPU usage: 90%. The host is "
              "overloaded, it can affect test results: the limit "
              "found may be the host's, not the box's."},
             {prev, HostCpuTimes{19, 60}, std::nullopt},  // exactly 90 %
             {prev, HostCpuTimes{11, 60}, std::nullopt},
             {prev, prev, std::nullopt},                             // no time passed
             {std::nullopt, HostCpuTimes{19.65, 60}, std::nullopt},  // the baseline had none
             {prev, std::nullopt, std::nullopt},                     // a host without /proc/stat
         }) {
        EXPECT_EQ(_host_saturation_warning(from, to), warning);
    }
}

}  // namespace
}  // namespace quarvel
