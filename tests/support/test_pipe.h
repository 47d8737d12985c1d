#pragma once
// A pipe inside the test process whose read end the program's readers take as they take a
// child's output: a descriptor pair on POSIX hosts; on Windows a named pipe whose read end is
// overlapped, as the program's own ends are (core/windows/pipe_io.h).

#include <string_view>

#include "quarvel/core/unique_fd.h"

namespace quarvel::testkit {

struct TestPipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Neither end is inherited by a child.
TestPipe make_test_pipe();

// Writes all of `data` into the write end; false when that failed.
bool write_all(const UniqueFd& write_end, std::string_view data);

}  // namespace quarvel::testkit
