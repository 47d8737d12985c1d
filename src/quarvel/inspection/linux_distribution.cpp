/*
 * Answers questions about the kernel from kernel_version, where an empty vector means unknown and
 * is tested before any element is read.
 */
#include "quarvel/inspection/linux_distribution.h"

namespace quarvel {

bool LinuxDistribution::is_kernel_version_detected() const {
    return !kernel_version.empty();
}

bool LinuxDistribution::supports_mem_available() const {
    if (!is_kernel_version_detected()) {
        return true;
    }
    long long major = kernel_version[0];
    long long minor = kernel_version.size() > 1 ? kernel_version[1] : 0;
    // Compared part by part as numbers, so 3.2 ranks below 3.14 and 4.0 above it.
    return major > 3 || (major == 3 && minor >= 14);
}

std::string LinuxDistribution::get_kernel_version() const {
    if (!is_kernel_version_detected()) {
        return "unknown";
    }
    std::string text;
    for (size_t i = 0; i < kernel_version.size(); ++i) {
        text += (i ? "." : "") + std::to_string(kernel_version[i]);
    }
    return text;
}

}  // namespace quarvel
