/*
 * Finds the settings directory of the user the process runs as, and flattens a directory's .ini
 * files into one map. The file's stem is the section: `port` in "web.ini" becomes "web.port".
 */
#include "settings_dir.h"

#include "conf_file.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace standin {

std::filesystem::path own_settings_dir() {
    const uid_t uid = ::getuid();
    if (uid == 0) {
        return "/etc/zv_ini";
    }
    // getpwuid returns null for a user without an entry; the path then starts at "/".
    const struct passwd* entry = ::getpwuid(uid);
    const std::filesystem::path home = entry && entry->pw_dir ? entry->pw_dir : "/";
    return home / ".config" / "zv_ini";
}

std::map<std::string, std::string> read_settings_dir(const std::filesystem::path& dir) {
    std::map<std::string, std::string> settings;
    std::error_code error;
    // With `error` passed, a directory that can't be opened gives no entries instead of an
    // exception, and so an empty map.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() != ".ini" || !entry.is_regular_file(error)) {
            continue;
        }
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        const std::string section = entry.path().stem().string();
        for (const auto& [key, value] : parse_conf_text(text.str())) {
            settings[section + "." + key] = value;
        }
    }
    return settings;
}

}  // namespace standin
