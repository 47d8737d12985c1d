#include "quarvel/core/report.h"

#include <iostream>
#include <string>

#include "quarvel/core/log.h"

namespace quarvel {

void report(std::string_view message) {
    std::cout << message << '\n' << std::flush;
    if (message.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) {
        return;
    }
    auto first = message.find_first_not_of('\n');
    auto last = message.find_last_not_of('\n');
    log::write("[report] " + std::string(message.substr(first, last - first + 1)));
}

}  // namespace quarvel
