// The box's distribution: the outputs of `uname -r`, /etc/os-release and
// `readlink /sbin/init` (the input's NUL-separated parts, in that order) read by the
// detector, and what the run asks of the result.

#include <cstdint>
#include <string>

#include "quarvel/core/errors.h"
#include "quarvel/inspection/linux_distribution_detector.h"
#include "support/fuzz_box.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using quarvel::LinuxDistributionDetector;
    auto parts = quarvel::fuzzing::split_parts(data, size, 3);
    quarvel::fuzzing::FuzzBox box(
        {{"uname -r", parts[0]}, {"os-release", parts[1]}, {"readlink", parts[2]}});
    auto distribution = LinuxDistributionDetector::detect(box);
    distribution.get_kernel_version();
    distribution.supports_mem_available();
    distribution.is_kernel_version_detected();
    LinuxDistributionDetector::_parse_uname_output(parts[0].value_or(""));
    LinuxDistributionDetector::_parse_os_release(parts[1].value_or(""));
    LinuxDistributionDetector::_is_systemd_init(parts[2].value_or(""));
    return 0;
}
