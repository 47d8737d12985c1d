// Tells whoever started the server that the API listens: the file var/corvane.ready (holding the
// pid) appears once the port is open and goes when the server stops; the init script waits for it
// or for the process to die. A service manager that passes $NOTIFY_SOCKET gets "READY=1" too.
#pragma once

#include <filesystem>

namespace standin {

class Readiness {
public:
    explicit Readiness(std::filesystem::path file) : _file(std::move(file)) {}
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Removes a file left by an earlier run (a killed server leaves it behind).
    void clear();
    void mark_ready();

private:
    std::filesystem::path _file;
    bool _marked = false;
};

}  // namespace standin
