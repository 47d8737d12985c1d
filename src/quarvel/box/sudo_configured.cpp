/*
 * Runs an echo on the box with `su` set and passes the test only if the command succeeds and its
 * output is exactly the expected text. A failed test reports the command and its stderr.
 */
#include "quarvel/box/sudo_configured.h"

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "quarvel/box/box_connection.h"
#include "quarvel/core/console.h"
#include "quarvel/core/text.h"

namespace quarvel {

BoxTestResult SudoConfigured::call() const {
    // Must stay equal to the text in the echo command below.
    constexpr std::string_view EXPECTED = "this is a test text";
    std::ostringstream captured_stdout;
    std::ostringstream captured_stderr;
    auto result = connection_.sh(
        "echo \"this is a test text\"",
        {.su = true, .stdout_sink = &captured_stdout, .stderr_sink = &captured_stderr});
    // Trimming removes the newline that echo adds, which would otherwise break the comparison.
    std::string obtained(trim(captured_stdout.str()));
    const char* debug = std::getenv("DEBUG");
    if (debug != nullptr && std::string_view(debug) == "1") {
        console::err() << "`" << result.command.value_or("None") << "`: \"" << obtained << "\""
                       << std::endl;
    }
    // The text is checked as well as the status, so additional words on stdout fail the test.
    if (!result || obtained != EXPECTED) {
        return {false,
                "Command `{0}` failed: {1}",
                {result.command.value_or("None"), std::string(trim(captured_stderr.str()))}};
    }
    return {true, {}, {}};
}

}  // namespace quarvel
