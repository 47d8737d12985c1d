// The lines dorvik writes on standard output, and the buffer that collects them between two
// writes. The benchmark matches the three kinds by pattern:
//   frame:   "{url} frame timestamp {us} us"
//   summary: "dorvik: Total bitrate {x.xx} MBit/s, working sessions {n}, failed {m}, bytes read
//   {b}" warning: "dorvik: WARNING: {url}: {reason}"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvik {

struct Summary {
    double bitrate_mbit_s = 0;
    int working = 0;
    int failed = 0;
    std::uint64_t bytes_read = 0;
};

class OutputLines {
public:
    void frame(std::string_view url, std::int64_t timestamp_us);
    void summary(const Summary& summary);
    void warning(std::string_view url, std::string_view reason);

    const std::string& text() const { return _text; }
    // Writes everything collected to `fd` (blocking) and empties the buffer; false when the
    // reader of the output has gone.
    bool write_to(int fd);

private:
    std::string _text;
};

}  // namespace dorvik
