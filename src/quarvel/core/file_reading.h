#pragma once
// Reading a whole (small) file: configuration files, build information.

#include <optional>
#include <string>

namespace quarvel {

// The file's whole content; nullopt when there is no such file. Interrupted reads go on.
// Any other failure throws SystemError "Unable to read {what}" with the system's reason.
std::optional<std::string> read_whole_file(const std::string& path, const std::string& what);

}  // namespace quarvel
