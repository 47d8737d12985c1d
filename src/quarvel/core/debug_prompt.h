#pragma once

namespace quarvel {

// A developer's pause (SIGUSR1): a small prompt on the console that shows the process'
// state and returns when the developer continues. SIGINT/SIGTERM end it at once.
void run_debug_prompt();

}  // namespace quarvel
