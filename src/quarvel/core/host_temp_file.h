#pragma once
// A temporary file on the host holding given text, removed when the object goes.

#include <string>
#include <string_view>

namespace quarvel {

class HostTempFile {
public:
    // Creates the file in the system's temporary directory and writes the text.
    // Throws SystemError when the file cannot be created or written.
    explicit HostTempFile(std::string_view content, std::string_view name_prefix = "quarvel-");
    ~HostTempFile();
    HostTempFile(const HostTempFile&) = delete;
    HostTempFile& operator=(const HostTempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace quarvel
