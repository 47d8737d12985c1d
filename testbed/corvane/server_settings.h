// What the installation tells the stand-in: the install directory (/opt/{customization}/corvane),
// the API port of etc/corvane.conf and the stand-in's own settings of etc/standin.json (version,
// API users, storages). See testbed/corvane/README.md for the file formats.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace standin {

struct UserSetting {
    std::string name;
    std::string password_hash;  // see password_hash.h
};

struct StorageSetting {
    std::string url;  // a directory on the box
    bool used_for_writing = true;
};

struct ServerSettings {
    std::filesystem::path install_dir;
    std::string customization;  // the name of install_dir's parent
    int port = 0;
    std::string version = "5.1.0.100";
    std::vector<UserSetting> users;
    std::vector<StorageSetting> storages;
    int storage_check_seconds = 3;           // storages report "beingChecked" this long after start
    std::int64_t reserved_space_bytes = -1;  // negative: 5 % of each storage's size

    std::filesystem::path etc_dir() const { return install_dir / "etc"; }
    std::filesystem::path data_dir() const { return install_dir / "var"; }
    std::filesystem::path cert_file() const { return etc_dir() / "ssl" / "cert.pem"; }
    std::filesystem::path key_file() const { return etc_dir() / "ssl" / "key.pem"; }
    std::filesystem::path faults_file() const { return etc_dir() / "standin-faults.json"; }
};

// Reads etc/corvane.conf and etc/standin.json under install_dir. Throws std::runtime_error with a
// message naming the file on a missing or malformed file.
ServerSettings load_server_settings(const std::filesystem::path& install_dir);

// The install directory of the running binary: the parent of the directory that holds it
// (/opt/C/corvane/bin/corvane -> /opt/C/corvane).
std::filesystem::path install_dir_of_executable();

}  // namespace standin
