// The box's platform facts: /proc/meminfo, `uname -m`, /proc/cpuinfo, /proc/mounts and the
// `df -B1 -P` output (the input's NUL-separated parts, in that order) read into a
// BoxPlatform, then the free RAM, and the size readers on every line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarvel/core/errors.h"
#include "quarvel/core/output_lines.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/human_readable_size.h"
#include "quarvel/inspection/mount_table.h"
#include "support/fuzz_box.h"
#include "support/fuzz_fail.h"

namespace {

using quarvel::fuzzing::fail;

// Gives every line to both size readers, whichever output it came from, so each also meets text in
// the other's format. A ValueError is an accepted refusal; a negative size ends the run. A missing
// part counts as empty text.
void read_sizes(const std::optional<std::string>& text) {
    const std::string content = text.value_or("");
    for (auto line : quarvel::split_output_lines(content)) {
        for (auto read : {quarvel::meminfo_size_to_bytes, quarvel::df_size_to_bytes}) {
            // The try is inside the inner loop, so a line refused by one reader still reaches the
            // other.
            try {
                if (read(line) < 0) {
                    fail("a negative size");
                }
            } catch (const quarvel::ValueError&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = quarvel::fuzzing::split_parts(data, size, 5);
    quarvel::fuzzing::FuzzBox box({{"/proc/meminfo", parts[0]},
                                   {"uname -m", parts[1]},
                                   {"/proc/cpuinfo", parts[2]},
                                   {"/proc/mounts", parts[3]},
                                   {"df -B1 -P", parts[4]}});
    // The same five answers are read under kernel 3.10 and then 5.10, so code that depends on the
    // version meets both.
    for (bool new_kernel : {false, true}) {
        quarvel::LinuxDistribution distribution;
        distribution.kernel_version =
            new_kernel ? std::vector<long long>{5, 10} : std::vector<long long>{3, 10};
        // Caught per kernel version: a refusal under 3.10 skips the remaining checks of that pass
        // but not the pass for 5.10.
        try {
            auto platform = quarvel::BoxPlatform::create(box, distribution);
            platform.obtain_ram_free_bytes();
            for (const auto& storage : platform.storages_list) {
                if (!storage.is_writable() || storage.space_total < 0 || storage.space_free < 0) {
                    fail("a storage of no interest or with a negative size");
                }
            }
        } catch (const quarvel::QuarvelError&) {
            // BoxFileContentError, UnableToFetchDataFromBox: the box's fault.
        }
    }
    // Parsed directly as well, so mount points get decoded even when the platform could not be
    // created. No try surrounds this: an exception here is a finding.
    for (const auto& storage : quarvel::_parse_mount_table(parts[3].value_or(""))) {
        quarvel::_decode_mount_point(storage.point);
    }
    read_sizes(parts[0]);
    read_sizes(parts[4]);
    return 0;
}
