/*
 * Loads and replaces whole JSON files. Reading tells an absent file from a broken one, so a caller
 * can start empty in the first case without mistaking damage for a fresh start. Writing fills a
 * temporary file, syncs it and only then renames it; renaming first could leave the final name on
 * incomplete data after a crash.
 */
#include "json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace standin {

std::optional<nlohmann::ordered_json> read_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return nlohmann::ordered_json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("bad JSON in " + path.string() + ": " + e.what());
    }
}

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    const std::string text = value.dump(2) + "\n";
    const std::filesystem::path temporary = path.string() + ".new";
    // O_TRUNC discards what an interrupted earlier write left under the same temporary name.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                 std::strerror(errno));
    }
    std::size_t written = 0;
    // write() may take only part of the text, so the loop continues from `written`; a signal
    // interruption is simply retried.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first because close() may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                     std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                 std::strerror(errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot rename " + temporary.string() + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace standin
