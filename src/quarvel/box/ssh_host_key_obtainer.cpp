/*
 * Runs a trivial command over SSH with verbose messages on and looks for the host key in the
 * captured stderr. scan_host_key does the parsing without touching the connection and returns
 * either a key, a reason, or no lines at all. When there is no key, call() logs the details and
 * throws an exception with a general message.
 */
#include "quarvel/box/ssh_host_key_obtainer.h"

#include <sstream>

#include "quarvel/box/box_connection_ssh.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"

namespace quarvel {
namespace {

std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
        // Either character ends a line, and empty pieces are dropped, so "a\r\nb" gives two lines
        // and not three.
        size_t end = text.find_first_of("\r\n", i);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > i) {
            lines.emplace_back(text.substr(i, end - i));
        }
        i = end + 1;
    }
    return lines;
}

std::string as_list(const std::vector<std::string>& lines) {
    std::string text = "(";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += quoted(lines[i]);
    }
    return text + ")";
}

}  // namespace

HostKeyScan scan_host_key(std::string_view error_output) {
    HostKeyScan scan;
    scan.lines = non_empty_lines(trim(error_output));
    // failure_reason stays empty here; call() recognises this case by the empty `lines`.
    if (scan.lines.empty()) {
        return scan;
    }
    std::optional<size_t> marker;
    // The loop does not stop at the first hit, so the last marker wins.
    for (size_t i = 0; i < scan.lines.size(); ++i) {
        if (scan.lines[i].ends_with("fingerprint is:")) {
            marker = i;
        }
    }
    // A marker on the very last line has no key line after it and counts as not found.
    if (!marker || *marker + 1 >= scan.lines.size()) {
        scan.failure_reason = "unexpected stderr output";
        return scan;
    }
    auto tokens = split_whitespace(scan.lines[*marker + 1]);
    // A line of spaces is not empty for non_empty_lines, yet it yields no tokens.
    if (tokens.empty()) {
        scan.failure_reason = "stderr second-to-last line is blank";
        return scan;
    }
    // From "ssh-ed25519 255 SHA256:abc" this takes "SHA256:abc".
    scan.host_key = tokens.back();
    return scan;
}

std::string SshHostKeyObtainer::call() const {
    std::ostringstream error_output;
    // The remote command does nothing; what matters is what the client writes to stderr while
    // connecting.
    auto result =
        connection_.sh("true", {.timeout_s = connection_.settings().plink_connection_timeout_s + 1,
                                .stderr_sink = &error_output,
                                .verbose = true});
    HostKeyScan scan = scan_host_key(error_output.str());
    // A key counts even when the command failed: `result` is consulted only to word the log entry
    // when there was no output.
    if (scan.host_key) {
        return *scan.host_key;
    }
    if (scan.lines.empty()) {
        log::write(result ? "Obtaining host key failed: plink executed successfully, but reported "
                            "no messages."
                          : "Connecting via ssh failed: plink closed without error messages.");
    } else {
        log::write("Obtaining host key failed: " + scan.failure_reason + ". plink reported:\n" +
                   as_list(scan.lines));
    }
    throw SshHostKeyObtainingFailed("Unable to obtain ssh host key of the box.");
}

}  // namespace quarvel
