/*
 * _dorvik_command() plans the streams and builds the arguments in the same loop, so the ids in the
 * URLs are those in the map. stream_reader_running() logs that command, routes the outputs, starts
 * the tool, and hands the process and the map to one object that owns both.
 */
#include "quarvel/load/stream_reader_runner.h"

#include "quarvel/core/errors.h"
#include "quarvel/core/log.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/load/tool_launch.h"

namespace quarvel {
namespace {

// Only an archive stream gets a pos parameter, the place where its reading starts.
std::string stream_url(const StreamReaderRequest& request, const std::string& camera_id,
                       const std::string& stream_id, StreamType type) {
    std::string url = "rtsps://" + request.box_ip + ":" + std::to_string(request.vms_port) + "/" +
                      camera_id + "?quarvel_stream_id=" + stream_id;
    if (type == StreamType::archive) {
        url += "&pos=" + std::to_string(request.archive_read_pos_ms_utc);
    }
    return url + "&stream=0";
}

}  // namespace

DorvikCommand _dorvik_command(const StreamReaderRunnerSettings& settings,
                              const StreamReaderRequest& request) {
    DorvikCommand command;
    auto& argv = command.argv;
    argv = {settings.dorvik_bin, "--timestamps", "--disable-restart", "-s", request.box_ip};
    // An empty token counts as none, and user and password are then used.
    if (request.session_token && !request.session_token->empty()) {
        argv.push_back("--token");
        // Taken before the push, so the size is the index the secret is about to get: five
        // arguments and "--token" are in place, so the token is number 6. The log masks by these
        // positions, so nothing may be inserted ahead of them later.
        command.secret_positions.push_back(argv.size());
        argv.push_back(*request.session_token);
    } else {
        argv.insert(argv.end(), {"-u", request.user, "-p"});
        // Here the same count gives 8 for the password.
        command.secret_positions.push_back(argv.size());
        argv.push_back(request.password);
    }
    const auto& cameras = request.camera_ids;
    for (auto [type, count] :
         {std::pair{StreamType::live, request.total_live_stream_count},
          std::pair{StreamType::archive, request.total_archive_stream_count}}) {
        // Without cameras the modulo below would divide by zero. A count of zero or less plans no
        // streams and needs none.
        QUARVEL_ASSERT(count <= 0 || !cameras.empty());
        for (long long i = 0; i < count; ++i) {
            // Cameras are taken in turn: three cameras and five streams give cameras 0, 1, 2, 0,
            // 1. The archive streams start again from camera 0.
            const std::string& camera_id = cameras[static_cast<size_t>(i) % cameras.size()];
            std::string stream_id = _stream_id(type, i);
            argv.push_back("--url");
            argv.push_back(stream_url(request, camera_id, stream_id, type));
            command.streams.add(stream_id, {camera_id, type});
        }
    }
    argv.push_back("--count");
    // Taken from the map, so it equals the number of --url arguments of both types together.
    argv.push_back(std::to_string(command.streams.size()));
    return command;
}

StreamReaderRunning stream_reader_running(const StreamReaderRunnerSettings& settings,
                                          const StreamReaderRequest& request) {
    DorvikCommand command = _dorvik_command(settings, request);
    // Logged before the start, so the command is on record even when starting fails.
    log::write(_tool_command_log_entry("dorvik", command.argv, command.secret_positions));
    StartOptions options;
    // Room for a burst of a busy reader's lines, and fewer wakeups of both sides under a flood.
    options.stdout_route = OutputRoute::pipe(DORVIK_PIPE_CAPACITY_BYTES);
    options.stderr_route = settings.dorvik_stderr_file.empty()
                               ? OutputRoute::null()
                               : OutputRoute::file(settings.dorvik_stderr_file);
    ChildProcess process =
        _start_tool<DorvikError>(command.argv, options, "Unable to start dorvik: ");
    // From here on the returned object's lifetime bounds the tool's.
    return StreamReaderRunning(TerminatingChild(std::move(process)), std::move(command.streams));
}

}  // namespace quarvel
