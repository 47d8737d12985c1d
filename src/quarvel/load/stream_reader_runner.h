#pragma once
// Starts the stream reader tool for one load test and stops it when the load test ends.
//
// The tool is run as: dorvikBin --timestamps --disable-restart -s {box_ip}, then either
// --token {token} or -u {user} -p {password}, then --url {url} for every stream, then
// --count {number of streams}. Its standard output is a pipe the caller reads (see
// DorvikFrameSource); its standard error goes to dorvikStderrFile or the null device.

#include <optional>
#include <string>
#include <vector>

#include "quarvel/core/child_process.h"
#include "quarvel/load/streams_map.h"
#include "quarvel/load/terminating_child.h"

namespace quarvel {

// The capacity of the pipe the reader's lines come through.
inline constexpr size_t DORVIK_PIPE_CAPACITY_BYTES = 1024 * 1024;

struct StreamReaderRunnerSettings {
    std::string dorvik_bin;          // resolved path of the tool
    std::string dorvik_stderr_file;  // empty: the null device
};

struct StreamReaderRequest {
    std::vector<std::string> camera_ids;  // at least one when any stream is asked for
    long long total_live_stream_count = 0;
    long long total_archive_stream_count = 0;
    std::string user;
    std::string password;
    std::string box_ip;
    long long vms_port = 0;
    long long archive_read_pos_ms_utc = 0;
    std::optional<std::string> session_token;
};

struct DorvikCommand {
    std::vector<std::string> argv;
    std::vector<size_t> secret_positions;  // arguments the log masks
    StreamsMap streams;
};

// The streams of the load test with the tool's argument vector.
DorvikCommand _dorvik_command(const StreamReaderRunnerSettings& settings,
                              const StreamReaderRequest& request);

// The running tool and its streams. Leaving the scope sends the tool SIGTERM.
class StreamReaderRunning {
public:
    StreamReaderRunning(TerminatingChild child, StreamsMap streams)
        : child_(std::move(child)), streams_(std::move(streams)) {}

    ChildProcess& process() { return child_.process(); }
    // The read end of the tool's standard output, open while the scope lasts.
    WaitHandle stdout_fd() const { return child_.process().stdout_fd(); }
    const StreamsMap& streams() const { return streams_; }

private:
    TerminatingChild child_;
    StreamsMap streams_;
};

// Logs the command line (credentials masked), empties dorvikStderrFile when set, and starts
// the tool. Throws DorvikError "Unable to start dorvik: ..." when it cannot be started, and
// the file failure itself when dorvikStderrFile cannot be opened.
StreamReaderRunning stream_reader_running(const StreamReaderRunnerSettings& settings,
                                          const StreamReaderRequest& request);

}  // namespace quarvel
