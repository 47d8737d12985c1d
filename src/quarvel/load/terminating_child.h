#pragma once
// A load tool's process for the length of a scope: leaving the scope, normally or by an
// error, sends it SIGTERM (on Windows, ends its job: the tool and its children). Nobody waits
// for it; the process reaper collects it.

#include <optional>
#include <utility>

#include "quarvel/core/child_process.h"

namespace quarvel {

class TerminatingChild {
public:
    explicit TerminatingChild(ChildProcess process) : process_(std::move(process)) {}
    TerminatingChild(TerminatingChild&& other) noexcept
        : process_(std::exchange(other.process_, std::nullopt)) {}
    TerminatingChild& operator=(TerminatingChild&&) = delete;
    TerminatingChild(const TerminatingChild&) = delete;
    TerminatingChild& operator=(const TerminatingChild&) = delete;
    ~TerminatingChild();

    ChildProcess& process() { return *process_; }
    const ChildProcess& process() const { return *process_; }

private:
    std::optional<ChildProcess> process_;
};

}  // namespace quarvel
