#include "quarvel/prepare/archive_clearing.h"

#include <algorithm>
#include <climits>

#include "quarvel/box/shell_quote.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/report.h"
#include "quarvel/prepare/storage_path_check.h"

namespace quarvel {

std::string _archive_deleting_command(const Storage& storage) {
    // The storage listing leaves such storages out; this is the last line before `rm -rf`.
    QUARVEL_ASSERT(!_unsafe_storage_reason(storage));
    const std::string& u = storage.url;
    const std::string& s = storage.serverId;
    if (!s.empty()) {
        return "rm -rf " + shell_quote(u + "/" + s) + "*.zvdb " + shell_quote(u + "/" + s + "/");
    }
    return "rm -rf " + shell_quote(u + "/hi_quality") + " " + shell_quote(u + "/low_quality") +
           " " + shell_quote(u + "/") + "*_media.zvdb";
}

void _clear_storages(const BoxConnection& box, const std::vector<Storage>& storages,
                     const ConfigParser& conf) {
    report("Deleting Server video archives...");
    const int timeout_s = static_cast<int>(
        std::min<long long>(conf.integer("archiveDeletingTimeoutSeconds"), INT_MAX));
    for (const Storage& storage : storages) {
        box.sh(_archive_deleting_command(storage), {.timeout_s = timeout_s,
                                                    .su = true,
                                                    .throw_exception_on_error = true,
                                                    .stderr_sink = nullptr});
    }
    report("Server video archives deleted.");
}

}  // namespace quarvel
