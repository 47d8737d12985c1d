// The settings override of a server installation: a directory of ".ini" files bind-mounted
// over the server user's settings directory for the length of a run.
//
// Everything runs as root on the box, so nothing of it may be steerable by other users of the
// box: the directory is made by root with mode 755 (not world-writable), files are written by
// `install`, which replaces a link instead of following it, ownership changes never follow
// links, and a settings directory that is a symbolic link is refused.

#include <algorithm>

#include "quarvel/box/shell_quote.h"
#include "quarvel/core/base64.h"
#include "quarvel/core/error_report.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/report.h"
#include "quarvel/inspection/box_platform.h"
#include "quarvel/inspection/mount_table.h"
#include "quarvel/server/vms.h"

namespace quarvel {
namespace {

// Earlier crashed runs can leave mounts stacked over the settings directory; far more than
// that means the unmounting does not work.
constexpr int MAX_UNMOUNTS = 8;

std::string value_text(const IniFeatureValue& value) {
    if (const auto* number = std::get_if<long long>(&value)) {
        return std::to_string(*number);
    }
    return std::get<std::string>(value);
}

BoxConnectionResult run_as_root(const BoxConnection& box, const std::string& command) {
    return box.sh(command, {.su = true, .throw_exception_on_error = true});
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

// The content travels inside the command (Telnet has no standard input) and `install`
// creates the file with its owner and mode, replacing whatever stood at the path.
std::string file_writing_command(const std::string& content, long long owner,
                                 const std::string& path) {
    return "sh -c " +
           shell_quote("printf %s " + base64(content) + " | base64 -d | install -m 644 -o " +
                       std::to_string(owner) + " /dev/stdin " + shell_quote(path));
}

bool is_mount_point(const StoragesMap& mounts, const std::string& settings_dir) {
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
        return mount.point == settings_dir || _decode_mount_point(mount.point) == settings_dir;
    });
}

void report_quietly(const std::string& message) {
    try {
        report(message);
    } catch (const std::exception&) {
        // A console that is gone must not stop the rest of the clean-up.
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

void Vms::override_ini_config(const IniFeatures& features) {
    if (!uid || !ini_dir) {
        throw BoxStateError("Unable to find the settings dir of the Server user at the box.");
    }
    const BoxConnection& box = device.get();
    const std::string owner = std::to_string(*uid);
    const std::string quoted_ini_dir = shell_quote(*ini_dir);

    // A link would carry the mount, and the files under it, wherever its owner points it.
    if (box.eval("stat -c %F " + quoted_ini_dir, {.su = true}) == "symbolic link") {
        throw BoxStateError("Refusing to override Server settings: the settings dir " +
                            quoted(*ini_dir) + " at the box is a symbolic link.");
    }
    installed_override = InstalledOverride{*ini_dir, std::nullopt};
    run_as_root(box, "install -m 755 -o " + owner + " -d " + quoted_ini_dir);

    auto tmp_dir = box.eval(std::string("mktemp -d --suffix ") + _tmp_dir_suffix, {.su = true});
    if (!tmp_dir || tmp_dir->empty()) {
        throw BoxCommandError("Unable to create temp dir at the box via \"mktemp\".");
    }
    installed_override->tmp_dir = *tmp_dir;
    const std::string quoted_tmp_dir = shell_quote(*tmp_dir);
    const std::string chmod_command = "chmod 755 " + quoted_tmp_dir;
    require_success(run_as_root(box, chmod_command), chmod_command);
    if (*uid != 0) {
        run_as_root(box, "chown -h " + owner + " " + quoted_tmp_dir);
    }

    for (const auto& [section, values] : features) {
        const std::string path = *tmp_dir + "/" + section + ".ini";
        const std::string write_command =
            file_writing_command(_ini_file_content(values), *uid, path);
        require_success(run_as_root(box, write_command), write_command);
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
        if (installed_override) {
            report_quietly("Unable to remove the Server settings override " +
                           quoted(installed_override->ini_dir) + " from the box (see " +
                           "the log for why); the Server keeps the benchmark's settings until "
                           "it is unmounted.");
        }
    }
}

bool Vms::_unmount_all(const std::string& settings_dir) const {
    const BoxConnection& box = device.get();
    for (int unmounts = 0;; ++unmounts) {
        auto mounts = BoxPlatform::get_storages_map(box);
        if (!mounts || mounts->empty()) {
            throw BoxCommandError("Unable to get box Storages.");
        }
        if (!is_mount_point(*mounts, settings_dir)) {
            return true;
        }
        if (unmounts == MAX_UNMOUNTS) {
            return false;
        }
        BoxConnectionResult result = run_as_root(box, "umount " + shell_quote(settings_dir));
        if (!result) {
            log::write("umount failed, return code: " + std::to_string(*result.return_code));
            return false;
        }
    }
}

void Vms::_dismount_ini_dirs() const {
    const BoxConnection& box = device.get();
    std::vector<std::string> dirs;
    if (installed_override) {
        dirs.push_back(installed_override->ini_dir);
    }
    if (ini_dir && std::find(dirs.begin(), dirs.end(), *ini_dir) == dirs.end()) {
        dirs.push_back(*ini_dir);
    }
    if (dirs.empty()) {
        // Nothing to unmount, but the mount table is still what tells that the box answers.
        auto mounts = BoxPlatform::get_storages_map(box);
        if (!mounts || mounts->empty()) {
            throw BoxCommandError("Unable to get box Storages.");
        }
    }
    std::vector<std::string> still_mounted;
    for (const std::string& settings_dir : dirs) {
        if (!_unmount_all(settings_dir)) {
            still_mounted.push_back(settings_dir);
        }
    }
    std::string remove_command =
        std::string("rm -rf \"$(dirname \"$(mktemp --dry-run)\")\"/tmp.*\"") + _tmp_dir_suffix +
        "\"";
    if (installed_override && installed_override->tmp_dir) {
        remove_command += " " + shell_quote(*installed_override->tmp_dir);
    }
    run_as_root(box, remove_command);
    for (const std::string& settings_dir : dirs) {
        // rmdir, not rm -rf: settings the server user kept there before any override stay.
        // Its complaint about a missing or non-empty directory is no news for the console.
        box.sh("rmdir " + shell_quote(settings_dir),
               {.su = true, .throw_exception_on_error = true, .stdout_sink = nullptr});
    }
    for (const std::string& settings_dir : still_mounted) {
        report_quietly("Unable to remove the Server settings override: " + quoted(settings_dir) +
                       " at the box is still mounted over; the Server keeps the benchmark's "
                       "settings until it is unmounted.");
    }
}

}  // namespace quarvel
