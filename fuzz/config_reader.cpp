// The configuration reader: a file's text through ConfigParser without a definition and
// with the definitions of quarvel.conf and quarvel.ini. Every failure must be one of the
// configuration errors.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarvel/config/config_file_reader.h"
#include "quarvel/config/config_parser.h"
#include "quarvel/config/option_catalogue.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/quarvel-fuzz-config-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        ::close(fd);
        static std::string kept = name;
        std::atexit([] { ::unlink(kept.c_str()); });
        // Values may name these; one holds what a value must never re-read.
        ::setenv("QV_FUZZ_TEXT", "a # b 'c' \"d\" $QV_FUZZ_TEXT", 1);
        ::setenv("QV_FUZZ_NUMBER", "42", 1);
        return kept;
    }();
    return path;
}

void write_scratch(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(scratch_path().c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::perror("scratch file");
        std::abort();
    }
}

void check_names(const quarvel::ConfigParser& parser) {
    for (const auto& [name, text] : parser.OPTIONS_FROM_FILE().value()) {
        if (name.empty() || name.find('#') != std::string::npos ||
            name.find('=') != std::string::npos) {
            std::fprintf(stderr, "bad option name read: [%s]\n", name.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_scratch(data, size);
    for (const quarvel::ConfigDefinition* definition :
         {static_cast<const quarvel::ConfigDefinition*>(nullptr), &quarvel::conf_definition(),
          &quarvel::ini_definition()}) {
        try {
            quarvel::ConfigParser parser = definition
                                               ? quarvel::ConfigParser(scratch_path(), *definition)
                                               : quarvel::ConfigParser(scratch_path());
            check_names(parser);
        } catch (const quarvel::QuarvelError&) {
            // InvalidConfigFileContent, InvalidConfigOption, ConfigOptionNotFound: the file's
            // faults. Anything else escapes and is a finding.
        } catch (const quarvel::ValueError&) {
            // a file that is no UTF-8 text
        }
    }
    quarvel::_process_env_vars(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
