// One API request to a URL the test's server never answers, under the real signal
// handling, so a test can send SIGINT or SIGTERM and watch the transfer end.
//   api_interruption_probe URL   exit 128 + signal when interrupted, 3 on any other end

#include <chrono>
#include <iostream>

#include "quarvel/api/server_api.h"
#include "quarvel/core/interruption.h"

int main(int argc, char** argv) {
    using namespace quarvel;
    if (argc != 2) {
        std::cerr << "usage: api_interruption_probe URL\n";
        return 2;
    }
    interruption::install();
    // Bounds far longer than the test waits, so only the signal can end the request.
    ServerApi api("127.0.0.1", 0, {std::chrono::seconds(60), std::chrono::seconds(60)});
    try {
        api.get_request(std::string(argv[1]));
        std::cerr << "request ended with a reply\n";
    } catch (const Interrupted& interrupted) {
        return 128 + interrupted.signal_number;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
    }
    return 3;
}
