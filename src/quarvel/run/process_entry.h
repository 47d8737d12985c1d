#pragma once

namespace quarvel {

// The whole process: signals, command line, the run and the top-level handler.
// Returns the exit status.
int process_entry(int argc, char** argv);

}  // namespace quarvel
