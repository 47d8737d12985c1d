#include "quarvel/core/report.h"

#include <cerrno>
#include <string>

#include "quarvel/core/console.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/text.h"

namespace quarvel {

void report(std::string_view message) {
    const bool was_lost = console::lost();
    std::string line(message);
    line += '\n';
    const bool shown = console::write(console::Stream::Out, line);
    if (!trim(message).empty()) {
        auto first = message.find_first_not_of('\n');
        auto last = message.find_last_not_of('\n');
        log::write("[report] " + std::string(message.substr(first, last - first + 1)));
    }
    if (shown || was_lost || interruption::shielded()) {
        return;
    }
    // This very line lost the console. A reader that went away interrupts the run like
    // SIGPIPE (clean-ups, status 141), and so does a signal that came before; a clean-up
    // (shielded) carries on without the console.
    interruption::check();
    throw SystemError("Unable to write to the console", console::errno_of_loss());
}

}  // namespace quarvel
