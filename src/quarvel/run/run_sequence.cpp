#include "quarvel/run/run_sequence.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "quarvel/config/config_loading.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/host_system.h"
#include "quarvel/core/log.h"
#include "quarvel/core/log_file_ref.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/report.h"
#include "quarvel/run/release_version.h"

namespace quarvel {
namespace {

constexpr const char* BUILD_INFO_PATH = "./build_info.txt";

// Logs ./build_info.txt of the current directory when it exists.
void log_build_info() {
    int fd = ::open(BUILD_INFO_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return;
        }
        throw SystemError("Unable to read build_info.txt", errno);
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw SystemError("Unable to read build_info.txt", error);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    log::write("build_info.txt\n" + content);
}

}  // namespace

void _check_config_restrictions(const ConfigParser& conf, const ConfigParser& ini,
                                HostSystem host_system) {
    if (ini.number("liveStreamsPerCameraRatio") == 0 &&
        ini.number("archiveStreamsPerCameraRatio") == 0) {
        throw ConfigOptionsRestrictionError(
            "Config settings liveStreamsPerCameraRatio and archiveStreamsPerCameraRatio should "
            "not be zero simultaneously.");
    }
    if (host_system == HostSystem::Windows && conf.str("boxLogin").empty()) {
        throw InvalidBoxLoginConfigOptionValue(
            "Config option boxLogin should be set and not empty on Windows.");
    }
}

void main(const std::optional<std::string>& conf_file, const std::optional<std::string>& ini_file,
          const std::string& log_file) {
    set_log_file_ref(log_file);
    log::open(log_file);
    report("Quarvel (version: " + vms_version() + ") started; logging to " + *log_file_ref() + ".");
    log_build_info();
    LoadedConfigs configs = load_configs(conf_file, ini_file);
    _check_config_restrictions(configs.conf, configs.ini, current_host_system());
    // The box steps follow here as they are built; until then the run must not claim success.
    throw QuarvelError(
        "This build of Quarvel ends after the configuration checks: connecting to the box is "
        "not available yet.");
}

}  // namespace quarvel
