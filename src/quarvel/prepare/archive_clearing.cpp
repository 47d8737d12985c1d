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
    // The server's user owns what lies below the url and may have put a symbolic link in the
    // place of any name here. `rm` removes a link that an operand names, and never what it
    // points to, as long as the operand has no trailing slash; a server id is one plain name,
    // so no operand has a component below the url that the path walk would follow. "--" ends
    // the options, so that no operand is ever read as one.
    if (!s.empty()) {
        return "rm -rf -- " + shell_quote(u + "/" + s) + "*.zvdb " + shell_quote(u + "/" + s);
    }
    return "rm -rf -- " + shell_quote(u + "/hi_quality") + " " + shell_quote(u + "/low_quality") +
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
