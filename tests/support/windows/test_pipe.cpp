#include "support/test_pipe.h"

#include <windows.h>

#include "quarvel/core/windows/pipe_io.h"

namespace quarvel::testkit {

TestPipe make_test_pipe() {
    Pipe pipe = make_pipe(OurEnd::Reads);
    return {std::move(pipe.read_end), std::move(pipe.write_end)};
}

bool write_all(const UniqueFd& write_end, std::string_view data) {
    // The write end is the child's kind: synchronous, so the bytes are in the pipe on return.
    DWORD written = 0;
    return WriteFile(write_end.get(), data.data(), static_cast<DWORD>(data.size()), &written,
                     nullptr) &&
           written == data.size();
}

}  // namespace quarvel::testkit
