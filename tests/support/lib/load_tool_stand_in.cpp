#include "support/lib/load_tool_stand_in.h"

#include "quarvel/core/interruption.h"
#include "support/test_support.h"

namespace quarvel::testkit {

std::filesystem::path load_tool_stand_in() {
    return test_program("load_tool_stand_in");
}

bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                        double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    // Reads the file afresh each turn and before checking the deadline, so even a timeout of 0
    // gets one look.
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        interruptible_sleep(0.02);
    }
    return true;
}

}  // namespace quarvel::testkit
