/*
 * Gives tests throwaway directories, paths into the build tree and small readers for the text that
 * programs leave behind. A ScratchDir owns its directory from constructor to destructor, so paths
 * taken from it hold only while it lives. read_file underlies wait_for_file_text, which polls so
 * that something running alongside can do the writing. The program and tool paths are put together
 * from compile-time directories without a check that anything is there.
 */
#include "support/test_support.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "quarvel/core/interruption.h"

namespace quarvel::testkit {

ScratchDir::ScratchDir() {
    // As mkdtemp on both hosts: a random name, taken only if nothing has it yet, for its owner
    // alone.
    static const std::string letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937_64 random(std::random_device{}());
    std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "scratch-";
        for (int i = 0; i < 6; ++i) {
            name += letters[pick(random)];
        }
        auto path = std::filesystem::path(QUARVEL_BINARY_DIR) / name;
        // False means the name is taken, and only that leads to another attempt; other failures,
        // such as a missing parent directory, throw from this overload.
        if (std::filesystem::create_directory(path)) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
            // In the host's own absolute form: on Windows with its drive, as the program
            // shows the paths it resolves.
            path_ = std::filesystem::absolute(path);
            return;
        }
    }
    throw std::runtime_error("no scratch directory could be made");
}

ScratchDir::~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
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
    // A file that does not exist yet reads as empty text, so the wait may start before it is
    // created. The text is looked for before the deadline is checked, so even a zero timeout gets
    // one look.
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
        // A key that occurs twice keeps its last value.
        facts[line.substr(0, equals)] = value;
    }
    return facts;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // Empty lines are kept, and a final line feed adds none: "a\n\nb\n" gives "a", "" and "b".
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace quarvel::testkit
