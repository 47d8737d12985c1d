#pragma once
// A box connection with canned replies, for the tests of code that runs box commands.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/box/box_connection.h"

namespace quarvel::testkit {

// What the fake box answers to one command. An absent return_code is a transport failure
// with `message` (raised as BoxCommandError when the caller asked for that).
struct CannedReply {
    std::optional<int> return_code = 0;
    std::string stdout_text{};
    std::string stderr_text{};
    std::string message{};
};

class FakeBoxConnection : public BoxConnection {
public:
    explicit FakeBoxConnection(const BoxAccessSettings& settings = {},
                               std::string type_name = "SSH");

    // The reply to a command, matched exactly as sent (with a sudo prefix, if any).
    void on(const std::string& command_sent, CannedReply reply);
    // Successive replies to a command; the last one repeats.
    void on_each(const std::string& command_sent, std::vector<CannedReply> replies);
    // The reply to any command without its own; by default status 127 and a stderr that
    // names the command.
    void otherwise(CannedReply reply);
    // What the transport reports as the link's two addresses.
    void set_addresses(std::string box_ip, std::string host_ip);

    struct SentCommand {
        std::string command;  // as sent
        int timeout_s = 0;    // in effect
        std::optional<std::string> stdin_text;
        bool verbose = false;
    };
    std::vector<SentCommand> sent() const;
    std::vector<std::string> sent_commands() const;

protected:
    BoxConnectionResult _run_command(const std::string& command_sent, int timeout_s,
                                     const ShOptions& options) const override;
    void _obtain_connection_addresses() override;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<CannedReply>> replies_;
    std::optional<CannedReply> default_reply_;
    mutable std::vector<SentCommand> sent_;
    std::string box_ip_ = "10.0.0.2";
    std::string host_ip_ = "10.0.0.1";
};

}  // namespace quarvel::testkit
