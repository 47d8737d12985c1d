/*
 * Keeps one process-wide quoted log file name, empty until the setter runs, in a function-local
 * static created on first use.
 */
#include "quarvel/core/log_file_ref.h"

#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

std::optional<std::string>& storage() {
    static std::optional<std::string> ref;
    return ref;
}

}  // namespace

const std::optional<std::string>& log_file_ref() {
    return storage();
}

void set_log_file_ref(const std::string& log_file) {
    storage() = quoted(log_file);
}

}  // namespace quarvel
