/*
 * Answers box commands from a table that the test fills, so no transport is involved. _run_command
 * records a command, picks its reply under the mutex, then turns that reply into sink output, a
 * result or an exception. The test reads the record back through sent(), which copies it under the
 * same mutex.
 */
#include "support/lib/fake_box_connection.h"

#include "quarvel/core/errors.h"

namespace quarvel::testkit {

FakeBoxConnection::FakeBoxConnection(const BoxAccessSettings& settings, std::string type_name)
    : BoxConnection("fake-box", std::move(type_name), settings) {}

void FakeBoxConnection::on(const std::string& command_sent, CannedReply reply) {
    // A list of one is never shortened, so this reply serves every later call as well.
    on_each(command_sent, {std::move(reply)});
}

void FakeBoxConnection::on_each(const std::string& command_sent, std::vector<CannedReply> replies) {
    std::lock_guard lock(mutex_);
    replies_[command_sent] = std::move(replies);
}

void FakeBoxConnection::otherwise(CannedReply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

void FakeBoxConnection::set_addresses(std::string box_ip, std::string host_ip) {
    box_ip_ = std::move(box_ip);
    host_ip_ = std::move(host_ip);
}

std::vector<FakeBoxConnection::SentCommand> FakeBoxConnection::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::vector<std::string> FakeBoxConnection::sent_commands() const {
    std::vector<std::string> commands;
    // sent() locks and hands back a copy. Holding the mutex here too would deadlock, as std::mutex
    // is not recursive.
    for (const auto& sent_command : sent()) {
        commands.push_back(sent_command.command);
    }
    return commands;
}

BoxConnectionResult FakeBoxConnection::_run_command(const std::string& command_sent, int timeout_s,
                                                    const ShOptions& options) const {
    CannedReply reply;
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({command_sent, timeout_s, options.stdin_text, options.verbose});
        if (auto found = replies_.find(command_sent); found != replies_.end()) {
            std::vector<CannedReply>& replies = found->second;
            // Copied before the erase below destroys it. With replies A and B, the first call gets
            // A and all later ones get B, since the last is never erased.
            reply = replies.front();
            if (replies.size() > 1) {
                replies.erase(replies.begin());
            }
        } else if (default_reply_) {
            reply = *default_reply_;
        } else {
            reply = {127, "", "fake box: no canned reply for: " + command_sent, ""};
        }
    }
    if (!reply.return_code) {
        if (options.throw_exception_on_error) {
            throw BoxCommandError(reply.message);
        }
        return {std::nullopt, reply.message, command_sent};
    }
    // The mutex is free again by now, so a slow sink holds up no other thread.
    _write_sink(options.stdout_sink, reply.stdout_text);
    _write_sink(options.stderr_sink, reply.stderr_text);
    return {reply.return_code, std::nullopt, command_sent};
}

void FakeBoxConnection::_obtain_connection_addresses() {
    ip = box_ip_;
    local_ip = host_ip_;
}

}  // namespace quarvel::testkit
