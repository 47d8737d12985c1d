#include "support/test_support.h"

namespace quarvel::testkit {

RunResult run_quarvel_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    // The shell gives quarvel its working directory without a seam in the program for it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"",
                                     (dist_dir() / "quarvel").string(), dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout_s = 30;
    return run_process(argv, options);
}

}  // namespace quarvel::testkit
