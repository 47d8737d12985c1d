#include "quarvel/core/report.h"

#include <cerrno>
#include <iostream>
#include <string>

#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"

namespace quarvel {

void report(std::string_view message) {
    std::cout << message << '\n' << std::flush;
    if (!std::cout) {
        std::cout.clear();
        throw SystemError("Unable to write to the console", EIO);
    }
    if (message.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
        return;
    }
    auto first = message.find_first_not_of('\n');
    auto last = message.find_last_not_of('\n');
    log::write("[report] " + std::string(message.substr(first, last - first + 1)));
}

}  // namespace quarvel
