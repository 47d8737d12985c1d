/*
 * Turns one login into the argument vector for the host's SSH client, and renders such a vector
 * for the log. The host system decides between the OpenSSH and the plink builder. The plink vector
 * holds the password as a plain element, so it should reach a log only through
 * format_ssh_args_for_log.
 */
#include "quarvel/box/ssh_command_vector.h"

#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

std::string target_of(const SshLogin& login) {
    return login.login.empty() ? login.host : login.login + "@" + login.host;
}

std::vector<std::string> openssh_args(const SshLogin& login) {
    bool with_password = !login.password.empty();
    std::vector<std::string> args;
    if (with_password) {
        // With -e sshpass reads the password from the SSHPASS environment variable, which whoever
        // starts the process must set.
        args = {"sshpass", "-e"};
    }
    args.insert(args.end(), {"ssh", target_of(login), "-p", std::to_string(login.port)});
    // Exactly one of the two methods is switched on: a password turns public keys off, and no
    // password turns password login off.
    args.insert(args.end(),
                {"-o", with_password ? "PubkeyAuthentication=no" : "PubkeyAuthentication=yes"});
    args.insert(args.end(),
                {"-o", with_password ? "PasswordAuthentication=yes" : "PasswordAuthentication=no"});
    // accept-new records the key of an unknown host without asking but still refuses a host whose
    // key has changed.
    args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new"});
    if (!login.ssh_key.empty()) {
        args.insert(args.end(), {"-i", login.ssh_key});
    }
    return args;
}

std::vector<std::string> plink_args(const std::string& plink_bin, const SshLogin& login) {
    std::vector<std::string> args{plink_bin, target_of(login), "-P", std::to_string(login.port)};
    if (!login.password.empty()) {
        args.insert(args.end(), {"-pw", login.password});
    }
    // In batch mode plink fails instead of stopping at a prompt.
    args.emplace_back("-batch");
    if (!login.ssh_key.empty()) {
        args.insert(args.end(), {"-i", login.ssh_key});
    }
    return args;
}

}  // namespace

std::vector<std::string> build_ssh_args(HostSystem host_system, const std::string& plink_bin,
                                        const SshLogin& login) {
    return host_system == HostSystem::Linux ? openssh_args(login) : plink_args(plink_bin, login);
}

std::string format_ssh_args_for_log(const std::vector<std::string>& ssh_args) {
    std::string text = "SSH command:";
    bool mask_next = false;
    for (const auto& element : ssh_args) {
        text += "\n    ";
        text += mask_next ? std::string(MASKED_SECRET) : element;
        // Set after the element is written, so the flag itself stays readable and only its
        // successor is masked.
        mask_next = element == "-pw";
    }
    return text;
}

}  // namespace quarvel
