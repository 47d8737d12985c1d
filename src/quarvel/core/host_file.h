#pragma once
// Files of the host as the program uses them: never inherited by a child process, read and
// written whole through interruptions, failures as SystemError in the caller's words. POSIX
// descriptors on Linux; handles opened through the wide-character API on Windows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

class HostFile {
public:
    enum class Creation {
        Truncate,        // created, or emptied when it exists
        TruncateAppend,  // likewise, and every write goes to the end
    };

    HostFile() = default;
    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    ~HostFile();

    // For reading; nullopt when there is no such file.
    static std::optional<HostFile> open_to_read(const std::string& path, const std::string& what);
    // For writing. `permissions` are those of a new file on POSIX hosts, before the umask.
    static HostFile create(const std::string& path, Creation creation, int permissions,
                           const std::string& what);
    // A new file of a unique name, readable by its user only: `stem` and a few characters.
    // `path` gets the name.
    static HostFile create_unique(const std::string& stem, std::string& path,
                                  const std::string& what);

    explicit operator bool() const noexcept { return handle_ != NONE; }

    // Up to `size` bytes; 0 at the end.
    std::size_t read(char* buffer, std::size_t size, const std::string& what);
    void write_all(std::string_view data, const std::string& what);
    // As write_all, for writers that must not fail (the log): false when the data did not all
    // reach the file.
    bool try_write_all(std::string_view data) noexcept;
    // The data reach the disk.
    void sync(const std::string& what);
    // The permissions any new file of the user gets (umask); nothing to do on Windows.
    void take_default_permissions() noexcept;
    void close() noexcept;
    // As close, for a file just written: a failure the system reports only now throws.
    void close_written(const std::string& what);

private:
    static constexpr std::intptr_t NONE = -1;
    explicit HostFile(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = NONE;  // a descriptor, or a HANDLE
};

// Renames `from` over `to`, which it replaces; the rename reaches the disk.
void replace_file(const std::string& from, const std::string& to, const std::string& what);

// Removes the file, if it is there; never fails.
void remove_file(const std::string& path) noexcept;

// Why files cannot be created in the existing directory `directory` (the system's reason);
// nullopt when they can.
std::optional<std::string> directory_not_writable(const std::string& directory);

}  // namespace quarvel
