/*
 * Collects an installation's settings, starting from the defaults of ServerSettings. The
 * customization comes from the directory's name, the port from the conf file and the rest from the
 * JSON file, where simple keys replace a default only when present. Users and storages are read
 * entry by entry, and the result is checked before it is returned.
 */
#include "server_settings.h"

#include "conf_file.h"
#include "json_file.h"

#include <stdexcept>

namespace standin {
namespace {

// Leaves the field alone when the key is absent. A value of the wrong type becomes a runtime_error
// naming key and file, so that callers needn't know the JSON library's exceptions.
template <typename T>
void read_optional(const nlohmann::ordered_json& object, const char* key, T& field,
                   const std::string& file) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return;
    }
    try {
        field = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error(std::string("bad value of \"") + key + "\" in " + file);
    }
}

}  // namespace

ServerSettings load_server_settings(const std::filesystem::path& install_dir) {
    ServerSettings settings;
    settings.install_dir = install_dir;
    // "/opt/abc/corvane" gives "abc". The path must not end in a slash, or the result would be
    // "corvane".
    settings.customization = install_dir.parent_path().filename().string();
    settings.port = read_conf_port(install_dir / "etc" / "corvane.conf");

    const std::filesystem::path file = settings.etc_dir() / "standin.json";
    const auto json = read_json_file(file);
    if (!json) {
        throw std::runtime_error("missing " + file.string());
    }
    if (!json->is_object()) {
        throw std::runtime_error(file.string() + " is not a JSON object");
    }
    const std::string name = file.string();
    read_optional(*json, "version", settings.version, name);
    read_optional(*json, "storageCheckSeconds", settings.storage_check_seconds, name);
    read_optional(*json, "reservedSpaceBytes", settings.reserved_space_bytes, name);
    try {
        // A missing "users" reads as an empty array here and is refused below; missing "storages"
        // are accepted.
        for (const auto& user : json->value("users", nlohmann::ordered_json::array())) {
            settings.users.push_back(
                {user.at("name").get<std::string>(), user.at("passwordHash").get<std::string>()});
        }
        for (const auto& storage : json->value("storages", nlohmann::ordered_json::array())) {
            settings.storages.push_back(
                {storage.at("url").get<std::string>(), storage.value("isUsedForWriting", true)});
        }
    } catch (const nlohmann::json::exception&) {
        throw std::runtime_error("bad \"users\" or \"storages\" in " + name);
    }
    if (settings.users.empty()) {
        throw std::runtime_error("no API users in " + name);
    }
    // Only the duration is checked: a negative reserved space is a valid setting, meaning a share
    // of each storage's size.
    if (settings.storage_check_seconds < 0) {
        throw std::runtime_error("negative duration in " + name);
    }
    return settings;
}

std::filesystem::path install_dir_of_executable() {
    // The link names the running binary whatever the working directory; the two parent steps strip
    // the file name and its directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

}  // namespace standin
