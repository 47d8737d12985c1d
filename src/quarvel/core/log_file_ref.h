#pragma once
// The log file's name in quoted form, shown wherever a message sends the user to the log.

#include <optional>
#include <string>

namespace quarvel {

const std::optional<std::string>& log_file_ref();
void set_log_file_ref(const std::string& log_file);

}  // namespace quarvel
