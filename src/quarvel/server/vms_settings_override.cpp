// The settings override of a server installation: a directory of ".ini" files bind-mounted
// over the server user's settings directory for the length of a run.

#include <algorithm>

#include "quarvel/box/shell_quote.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/mount_table.h"
#include "quarvel/server/vms.h"

namespace quarvel {
namespace {

std::string value_text(const IniFeatureValue& value) {
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return std::get<std::string>(value);
}

BoxConnectionResult run_as_root(const BoxConnection& box, const std::string& command,
                                std::optional<std::string> stdin_text = std::nullopt) {
    return box.sh(
        command,
        {.su = true, .throw_exception_on_error = true, .stdin_text = std::move(stdin_text)});
}

// The override is only worth anything when its files are written and mounted; a run that
// went on without it would measure another configuration than the one it reports.
void require_success(const BoxConnectionResult& result, const std::string& command) {
    if (!result) {
        throw BoxCommandError(
            "Unable to override Server settings at the box: command " + quoted(command) +
            " failed, return code: " + std::to_string(result.return_code.value_or(-1)) + ".");
    }
}

}  // namespace

std::string _ini_file_content(
    const std::vector<std::pair<std::string, IniFeatureValue>>& section_values) {
    std::string content;
    for (const auto& [key, value] : section_values) {
        content += key + "=" + value_text(value) + "\n";
    }
    return content;
}

void Vms::override_ini_config(const IniFeatures& features) const {
    if (!uid || !ini_dir) {
        throw BoxStateError("Unable to find the settings dir of the Server user at the box.");
    }
    const BoxConnection& box = device.get();
    const std::string owner = std::to_string(*uid);
    const std::string quoted_ini_dir = shell_quote(*ini_dir);

    run_as_root(box, "install -m 755 -o " + owner + " -d " + quoted_ini_dir);

    auto tmp_dir = box.eval(std::string("mktemp -d --suffix ") + _tmp_dir_suffix);
    if (!tmp_dir || tmp_dir->empty()) {
        throw BoxCommandError("Unable to create temp dir at the box via \"mktemp\".");
    }
    const std::string quoted_tmp_dir = shell_quote(*tmp_dir);
    box.eval("chmod 777 " + quoted_tmp_dir, {.su = true});
    if (*uid != 0) {
        run_as_root(box, "chown " + owner + " " + quoted_tmp_dir);
    }

    for (const auto& [section, values] : features) {
        const std::string quoted_path = shell_quote(*tmp_dir + "/" + section + ".ini");
        const std::string write_command = "cat > " + quoted_path;
        require_success(run_as_root(box, write_command, _ini_file_content(values)), write_command);
        if (*uid != 0) {
            run_as_root(box, "chown " + owner + " " + quoted_path);
        }
    }

    const std::string mount_command = "mount -o bind " + quoted_tmp_dir + " " + quoted_ini_dir;
    require_success(run_as_root(box, mount_command), mount_command);
}

void Vms::dismount_ini_dirs() const {
    log::write("Dismounting ini dirs...");
    try {
        _dismount_ini_dirs();
    } catch (const std::exception&) {
        log::write_with_trace("Exception while dismounting ini dirs:",
                              format_error_trace(std::current_exception()));
    }
}

void Vms::_dismount_ini_dirs() const {
    const BoxConnection& box = device.get();
    auto storages = BoxPlatform::get_storages_map(box);
    if (!storages || storages->empty()) {
        throw BoxCommandError("Unable to get box Storages.");
    }
    if (ini_dir) {
        bool mounted = std::any_of(storages->begin(), storages->end(), [&](const auto& storage) {
            return storage.point == *ini_dir || _decode_mount_point(storage.point) == *ini_dir;
        });
        if (mounted) {
            run_as_root(box, "umount " + shell_quote(*ini_dir));
        }
    }
    run_as_root(box, std::string("rm -rf \"$(dirname \"$(mktemp --dry-run)\")\"/tmp.*\"") +
                         _tmp_dir_suffix + "\"");
    if (ini_dir) {
        // rmdir, not rm -rf: settings the server user kept there before any override stay.
        // Its complaint about a missing or non-empty directory is no news for the console.
        box.sh("rmdir " + shell_quote(*ini_dir),
               {.su = true, .throw_exception_on_error = true, .stdout_sink = nullptr});
    }
}

}  // namespace quarvel
