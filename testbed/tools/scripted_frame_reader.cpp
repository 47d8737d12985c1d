// Stands in for the stream reader in the load test driver's tests: prints frame lines for
// the streams it is asked for, paced in real time, or plays a script of lines.
//
// Its own options start with "--scripted-"; every other argument is taken as the reader's
// command line, of which only the stream ids of the "--url" values matter.
//   --scripted-fps=N        frames per second of every stream (default 30)
//   --scripted-stream=ID    one more stream id (for runs without "--url" arguments)
//   --scripted-script=PATH  play the file's lines, then stop; without it: "@frames-forever"
// Script lines:
//   @frames N       N rounds, each one frame of every stream, paced at the fps
//   @frames-forever rounds until SIGTERM
//   @sleep S        pause S seconds (fractions allowed)
//   @hang           print nothing more until SIGTERM
//   @touch PATH     create the file (tells a test how far the script got)
//   @wait-for PATH  pause until the file exists (a test opens the gate; at most 30 s)
//   @exit N         exit with status N
//   anything else   printed as a line
// At the end of the script it exits 0. SIGTERM makes it say "scripted reader terminated" on
// standard error and exit 0.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void on_term(int) {
    const char text[] = "scripted reader terminated\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(0);
}

void wait_for_file(const std::string& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Stream {
    std::string id;
    long long frame_index = 0;
};

struct Player {
    std::vector<Stream> streams;
    long long fps = 30;
    std::chrono::steady_clock::time_point next_round = std::chrono::steady_clock::now();

    void line(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    void round() {
        std::this_thread::sleep_until(next_round);
        next_round += std::chrono::microseconds(1000000 / fps);
        for (Stream& stream : streams) {
            long long pts = stream.frame_index * 1000000 / fps;
            ++stream.frame_index;
            line("rtsps://box/cam?quarvel_stream_id=" + stream.id + "&stream=0 frame, timestamp " +
                 std::to_string(pts) + " us");
        }
    }

    void rounds(long long count) {
        next_round = std::max(next_round, std::chrono::steady_clock::now());
        for (long long i = 0; count < 0 || i < count; ++i) {
            round();
        }
    }

    void command(const std::string& text) {
        if (text.rfind("@frames-forever", 0) == 0) {
            rounds(-1);
        } else if (text.rfind("@frames ", 0) == 0) {
            rounds(std::atoll(text.c_str() + 8));
        } else if (text.rfind("@sleep ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(text.c_str() + 7)));
        } else if (text == "@hang") {
            for (;;) {
                pause();
            }
        } else if (text.rfind("@touch ", 0) == 0) {
            std::ofstream(text.substr(7)).flush();
        } else if (text.rfind("@wait-for ", 0) == 0) {
            wait_for_file(text.substr(10));
        } else if (text.rfind("@exit ", 0) == 0) {
            std::exit(std::atoi(text.c_str() + 6));
        } else {
            line(text);
        }
    }
};

std::string stream_id_of(const std::string& url) {
    const std::string key = "quarvel_stream_id=";
    auto start = url.find(key);
    if (start == std::string::npos) {
        return {};
    }
    start += key.size();
    return url.substr(start, url.find('&', start) - start);
}

std::string option_value(const std::string& argument, const std::string& option) {
    return argument.rfind(option, 0) == 0 ? argument.substr(option.size()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, on_term);
    Player player;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (auto fps = option_value(argument, "--scripted-fps="); !fps.empty()) {
            player.fps = std::max(1LL, std::atoll(fps.c_str()));
        } else if (auto id = option_value(argument, "--scripted-stream="); !id.empty()) {
            player.streams.push_back({id});
        } else if (auto path = option_value(argument, "--scripted-script="); !path.empty()) {
            script = path;
        } else if (argument == "--url" && i + 1 < argc) {
            player.streams.push_back({stream_id_of(argv[++i])});
        }
    }
    if (script.empty()) {
        player.command("@frames-forever");
        return 0;
    }
    std::ifstream in(script);
    for (std::string text; std::getline(in, text);) {
        player.command(text);
    }
    return 0;
}
