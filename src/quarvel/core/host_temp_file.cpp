/*
 * Creates a uniquely named file, writes the given text and removes the file on destruction.
 */
#include "quarvel/core/host_temp_file.h"

#include <filesystem>

#include "quarvel/core/host_file.h"

namespace quarvel {

HostTempFile::HostTempFile(std::string_view content, std::string_view name_prefix) {
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) {
        directory = "/tmp";
    }
    HostFile file =
        HostFile::create_unique((directory / std::string(name_prefix)).string(), path_,
                                "Cannot create a temporary file in " + directory.string());
    try {
        file.write_all(content, "Cannot write the temporary file " + path_);
        file.close_written("Cannot write the temporary file " + path_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the file must be removed here;
        // it is closed first, as Windows may refuse to delete an open file.
        file.close();
        remove_file(path_);
        throw;
    }
}

HostTempFile::~HostTempFile() {
    remove_file(path_);
}

}  // namespace quarvel
