/*
 * Walks the arguments with the same notion of option and value as the command line, and overwrites
 * secret values in place, keeping their length.
 */
#include "dorvik/secret_arguments.h"

#include <array>
#include <cstring>
#include <string_view>

namespace dorvik {
namespace {

constexpr std::array<std::string_view, 6> OPTIONS_WITH_A_VALUE = {"-s", "--token", "-u",
                                                                  "-p", "--url",   "--count"};

bool takes_a_value(std::string_view option) {
    for (const auto candidate : OPTIONS_WITH_A_VALUE) {
        if (candidate == option) {
            return true;
        }
    }
    return false;
}

void overwrite(char* text) {
    std::memset(text, 'x', std::strlen(text));
}

}  // namespace

void hide_secret_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto equals = argument.find('=');
        if (argument.starts_with("--") && equals != std::string_view::npos) {
            if (argument.substr(0, equals) == "--token") {
                overwrite(argv[i] + equals + 1);
            }
            continue;
        }
        // The value of every listed option is stepped over, so it is not itself read as an option:
        // in "-u -p --count 3" the "-p" is the value of -u and stays as it is.
        if (takes_a_value(argument) && i + 1 < argc) {
            ++i;
            if (argument == "--token" || argument == "-p") {
                overwrite(argv[i]);
            }
        }
    }
}

}  // namespace dorvik
