/*
 * Lists the box's service scripts through systemd or /etc/init.d, whichever the distribution uses,
 * and turns each into a Vms object. A script's customization gives the directory under /opt, whose
 * configuration file gives the port. scan() checks all directories and ports first, and only then
 * looks for running servers: the process id leads to the user id, and that to the settings
 * directory. The helpers share no state; each takes the box connection or plain text and hands its
 * result to the next step.
 */
#include "quarvel/server/vms_scanner.h"

#include <cstdlib>
#include <limits>

#include "quarvel/box/shell_quote.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/core/console.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/host_temp_file.h"
#include "quarvel/core/interruption.h"
#include "quarvel/core/log.h"
#include "quarvel/core/output_lines.h"
#include "quarvel/core/quoted.h"
#include "quarvel/core/text.h"
#include "quarvel/inspection/decimal_digits.h"

namespace quarvel {
namespace {

constexpr std::string_view SYSTEMD_UNIT_SUFFIX = "-corvane.service";
constexpr int DEFAULT_PORT = 7001;

std::string format_entries(const std::vector<ServiceScriptEntry>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i ? ", (" : "(") + quoted(entries[i].service_script) + ", " +
                quoted(entries[i].customization) + ")";
    }
    return text + "]";
}

// One failure is forgiven: after a pause of 0.1 s the file is tried again, and only a second
// failure becomes HostOperationError, with the cause attached. The pause runs inside the first
// handler, so an exception thrown by it leaves here unconverted.
std::unique_ptr<HostTempFile> temp_file_with(const std::string& content) {
    try {
        return std::make_unique<HostTempFile>(content, "quarvel-corvane.conf-");
    } catch (const std::exception&) {
        interruptible_sleep(0.1);
    }
    try {
        return std::make_unique<HostTempFile>(content, "quarvel-corvane.conf-");
    } catch (const std::exception&) {
        throw HostOperationError("Unable to create temp file at the host.",
                                 std::current_exception());
    }
}

// The home directory is learned by the shell's tilde expansion, which works only on an
// unquoted word: only a name without any character the shell would act on may stand there.
bool is_plain_user_name(const std::string& name) {
    // A leading "-" or "+" is refused because shells such as bash expand "~-" and "~+" to the
    // previous and current directory, and a "/" would end the user name early. Comparing with
    // shell_quote() rejects a name that quoting would have to change.
    return !name.empty() && name.front() != '-' && name.front() != '+' &&
           name.find('/') == std::string::npos && shell_quote(name) == name;
}

struct InstallDir {
    ServiceScriptEntry entry;
    std::string dir;
    int port;
};

InstallDir _read_install_dir(const BoxConnection& device, const ServiceScriptEntry& entry) {
    std::string dir = "/opt/" + entry.customization + "/corvane";
    if (!device.sh("test -d " + shell_quote(dir))) {
        throw BoxStateError("VMS Server dir at the box does not exist: " + quoted(dir) + ".");
    }
    std::string conf_path = dir + "/etc/corvane.conf";
    auto conf_text = device.eval("cat " + shell_quote(conf_path));
    if (!conf_text || conf_text->empty()) {
        throw BoxStateError("VMS Server at " + quoted(dir) +
                            " has none or empty \"corvane.conf\".");
    }
    // The path is passed along only to name the file in an error; the port is read from the text
    // already fetched.
    return {entry, dir, VmsScanner::_read_port(*conf_text, conf_path)};
}

}  // namespace

// Cuts each line at the last occurrence of the suffix, which also drops the state column:
// "acme-corvane.service enabled" is cut at 4 and gives the customization "acme" and the script
// "acme-corvane.service". Lines without the suffix, such as headings and totals, are passed over,
// as are those with nothing before it.
std::vector<ServiceScriptEntry> VmsScanner::_parse_systemd_listing(std::string_view output) {
    std::vector<ServiceScriptEntry> entries;
    for (std::string_view line : split_output_lines(output)) {
        size_t at = line.rfind(SYSTEMD_UNIT_SUFFIX);
        if (at == std::string_view::npos || at == 0) {
            continue;
        }
        std::string customization(line.substr(0, at));
        entries.push_back({customization + std::string(SYSTEMD_UNIT_SUFFIX), customization});
    }
    return entries;
}

std::vector<ServiceScriptEntry> VmsScanner::_parse_init_script_listing(std::string_view output) {
    std::vector<ServiceScriptEntry> entries;
    for (std::string_view line : split_output_lines(output)) {
        // The last dash is the one that counts, so a customization may contain dashes itself:
        // "my-brand-corvane" gives "my-brand".
        size_t dash = line.rfind('-');
        if (dash == std::string_view::npos || dash == 0) {
            continue;
        }
        std::string_view customization = line.substr(0, dash);
        // The size test must come first, as it guards the three index accesses. "S20acme-corvane"
        // gives the customization "acme", while the service script keeps its full file name.
        if (customization.size() >= 3 && customization[0] == 'S' &&
            is_decimal_digit(customization[1]) && is_decimal_digit(customization[2])) {
            customization.remove_prefix(3);
        }
        entries.push_back({std::string(line), std::string(customization)});
    }
    return entries;
}

int VmsScanner::_read_port(const std::string& conf_text, const std::string& conf_path) {
    // ConfigParser is given a path, not text, so the configuration goes through a temporary file
    // on the host. The file object is held until the function returns, which covers the whole life
    // of the parser.
    auto file = temp_file_with(conf_text);
    ConfigParser conf(file->path());
    auto port = conf.get("port");
    if (!port) {
        return DEFAULT_PORT;
    }
    const auto* text = std::get_if<std::string>(&*port);
    std::optional<long long> number = text ? parse_decimal_digits(trim(*text)) : std::nullopt;
    // A value that is not a string, not a decimal number or larger than an int ends here, so the
    // cast below cannot overflow.
    if (!number || *number > std::numeric_limits<int>::max()) {
        throw BoxStateError("Unable to get box Server port from " + quoted(conf_path) + ".");
    }
    return static_cast<int>(*number);
}

// Several installations can run servers under the same process names, so pidof only yields
// candidates. The one whose working directory resolves to this installation's bin directory is
// taken, and the first match wins.
std::optional<long long> VmsScanner::_find_server_pid(const BoxConnection& device,
                                                      const std::string& dir) {
    const std::string pidof = std::string("pidof ") + Vms::CORVANE_NAMES_STRING;
    auto output = device.eval(pidof);
    if (const char* debug = std::getenv("DEBUG"); debug && std::string(debug) == "1") {
        console::err() << "`" << pidof << ": " << output.value_or("None") << "`" << std::endl;
    }
    if (!output || output->empty()) {
        return std::nullopt;
    }
    // The outer optional tells whether the look-up has run, the inner one whether it gave a path;
    // a failed look-up is therefore not repeated for the next process.
    std::optional<std::optional<std::string>> dir_bin;  // looked up once, when first needed
    for (const std::string& entry : split_whitespace(*output)) {
        auto pid = parse_decimal_digits(entry);
        if (!pid) {
            continue;  // no process id: nothing to look up
        }
        // Root is needed because Linux lets other ordinary users not read a process's cwd link.
        // Both sides go through "readlink -f", so an installation reached through a symbolic link
        // still compares equal.
        auto cwd = device.eval(
            "readlink -f " + shell_quote("/proc/" + std::to_string(*pid) + "/cwd"), {.su = true});
        if (!dir_bin) {
            dir_bin = device.eval("readlink -f " + shell_quote(dir + "/bin"), {.su = true});
        }
        // Both look-ups must succeed: two failures would otherwise match any process.
        if (cwd && !cwd->empty() && *dir_bin && *cwd == **dir_bin) {
            return pid;
        }
    }
    return std::nullopt;
}

long long VmsScanner::_obtain_uid(const BoxConnection& device, long long pid) {
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    // The Uid line holds several ids, the real one first. The first grep stops after that number
    // and the second strips the label: "Uid: 1000 1001" becomes "Uid: 1000", then "1000". A
    // process that has ended in the meantime leaves no output, which raises an error.
    auto output = device.eval(
        "cat " + shell_quote(status_path) + " | grep -o 'Uid:\\s\\+[0-9]\\+' | grep -o '[0-9]\\+'",
        {.su = true});
    if (!output || output->empty()) {
        throw BoxCommandError("Cannot obtain uid of running Server.");
    }
    auto uid = parse_decimal_digits(*output);
    if (!uid) {
        throw BoxFileContentError(status_path);
    }
    return *uid;
}

// Root has a fixed directory; for others the id is turned into a name and the name into a home
// directory, so 1000 may become "bob" and then "/home/bob/.config/zv_ini". A failed step is logged
// and gives no value instead of ending the scan.
std::optional<std::string> VmsScanner::_obtain_ini_dir(const BoxConnection& device, long long uid) {
    if (uid == 0) {
        return "/etc/zv_ini";
    }
    auto user = device.eval("id -u " + std::to_string(uid) + " -n", {.su = true});
    if (!user || !is_plain_user_name(*user)) {
        log::write("Unable to find the name of the Server user " + std::to_string(uid) +
                   " at the box: " + (user ? quoted(*user) : std::string("None")) + ".");
        return std::nullopt;
    }
    auto home = device.eval("echo ~" + *user, {.su = true});
    // The shell leaves "~name" as it stands when it knows no such user, so a result without a
    // leading "/" means that no home was found.
    if (!home || !home->starts_with("/")) {
        log::write("Unable to find the home dir of the Server user " + quoted(*user) +
                   " at the box: " + (home ? quoted(*home) : std::string("None")) + ".");
        return std::nullopt;
    }
    return *home + "/.config/zv_ini";
}

std::optional<std::vector<Vms>> VmsScanner::scan(const BoxConnection& device,
                                                 const LinuxDistribution& linux_distribution,
                                                 const ServiceControlSettings& service_settings) {
    std::vector<ServiceScriptEntry> entries;
    if (linux_distribution.with_systemd) {
        auto listing =
            device.eval("systemctl list-unit-files --type=service \"*\"-corvane.service");
        if (!listing || listing->empty()) {
            return std::nullopt;
        }
        entries = _parse_systemd_listing(*listing);
    } else {
        // Changing the directory first makes ls print bare file names, which the parser takes over
        // as service script names.
        auto listing = device.eval("cd /etc/init.d; ls *-corvane");
        if (!listing || listing->empty()) {
            return std::nullopt;
        }
        entries = _parse_init_script_listing(*listing);
    }
    log::write("Detected services: " + format_entries(entries));

    // A missing directory or an unusable configuration in one installation throws here, before a
    // process is looked up for the others.
    std::vector<InstallDir> installs;
    for (const ServiceScriptEntry& entry : entries) {
        installs.push_back(_read_install_dir(device, entry));
    }

    std::vector<Vms> found;
    for (const InstallDir& install : installs) {
        std::optional<long long> pid = _find_server_pid(device, install.dir);
        // Both stay absent for a server that is not running. With a process id the user id is
        // certain to be set, since _obtain_uid() throws otherwise, but the settings directory can
        // still be absent.
        std::optional<long long> uid;
        std::optional<std::string> ini_dir;
        if (pid) {
            uid = _obtain_uid(device, *pid);
            ini_dir = _obtain_ini_dir(device, *uid);
        }
        found.emplace_back(device, linux_distribution, pid, install.entry.customization,
                           install.entry.service_script, install.dir, device.host, install.port,
                           uid, ini_dir, service_settings);
    }
    return found;
}

}  // namespace quarvel
