#pragma once
// The console: the program's standard output and standard error, and what happens when the
// one reading them goes away.
//
// SIGPIPE does not end the program (it is blocked in every thread), so a write to a console
// whose reader has gone (`quarvel | head` after head ended) fails with EPIPE. That marks the
// console lost and interrupts the run as SIGPIPE would (raise_interrupt), so the run still
// unwinds through its clean-ups and ends with status 141. Any other write failure (EIO from a
// terminal that hung up) marks the console lost too. Once lost, nothing more is written to
// either stream; the log still gets every entry.

#include <ostream>
#include <string_view>

namespace quarvel::console {

enum class Stream { Out, Err };

// Writes all of `text` at once, its control characters escaped but for line breaks and tabs
// (core/control_chars.h). False when it did not reach the console: lost earlier, or
// lost by this very write (errno_of_loss() says why). Never throws.
bool write(Stream stream, std::string_view text);

bool lost();
// The errno of the write that lost the console (EPIPE: its reader has gone); 0 while it works.
int errno_of_loss();

// A live progress line, on a terminal only: shown when standard output is a terminal,
// replaced in place by the next one (carriage return and erase line), and removed before
// anything else is written to the console. Never logged. Main thread only.
bool progress_enabled();
void show_progress(std::string_view text);
// Removes the progress line, if one is shown.
void end_progress();

// Streams over `write`, for code that takes a std::ostream (box command output that goes to
// the console). Unbuffered; they never fail, a lost console swallows what they get.
std::ostream& out();
std::ostream& err();

}  // namespace quarvel::console
