// The token and the password arrive on the command line, where any user of the host can read
// them (/proc/PID/cmdline, ps) for as long as the process lives. Once they are copied, their
// bytes in the process's own argument strings are overwritten, as database clients do with a
// password option: only the moment between the start and that overwrite shows them.
#pragma once

namespace dorvik {

// Overwrites with 'x' the values of --token (also "--token=VALUE") and -p in `argv`, reading
// the vector as parse_options does. Nothing else changes.
void hide_secret_arguments(int argc, char** argv);

}  // namespace dorvik
