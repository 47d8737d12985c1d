#include "support/test_support.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quarvel/core/interruption.h"

namespace quarvel::testkit {

ScratchDir::ScratchDir() {
    std::string pattern = std::string(QUARVEL_BINARY_DIR) + "/scratch-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::filesystem::path dist_dir() {
    return QUARVEL_DIST_DIR;
}

RunResult run_quarvel_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    // The shell gives quarvel its working directory without a seam in the program for it.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"",
                                     (dist_dir() / "quarvel").string(), dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.timeout_s = 30;
    return run_process(argv, options);
}

std::filesystem::path test_program(const std::string& name) {
    return std::filesystem::path(QUARVEL_BINARY_DIR) / "test-programs" / name;
}

std::filesystem::path tool_stand_in(const std::string& name) {
    return std::filesystem::path(QUARVEL_BINARY_DIR) / "testbed" / "tools" / name;
}

std::filesystem::path load_tool_stand_in() {
    return tool_stand_in("load_tool_stand_in");
}

bool wait_for_file_text(const std::filesystem::path& path, const std::string& text,
                        double timeout_s) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout_s));
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        interruptible_sleep(0.02);
    }
    return true;
}

std::string cause_text(const QuarvelError& error) {
    if (error.original_exception().size() != 1) {
        return "causes: " + std::to_string(error.original_exception().size());
    }
    try {
        std::rethrow_exception(error.original_exception().front());
    } catch (const std::exception& cause) {
        return cause.what();
    } catch (...) {
        return "no std::exception";
    }
}

std::map<std::string, std::string> read_box_env(const std::string& path) {
    std::map<std::string, std::string> facts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        std::string value;
        for (size_t i = equals + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
            }
            value += line[i];
        }
        facts[line.substr(0, equals)] = value;
    }
    return facts;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace quarvel::testkit
