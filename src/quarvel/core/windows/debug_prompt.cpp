#include "quarvel/core/debug_prompt.h"

namespace quarvel {

// The debug prompt is asked for with SIGUSR1, which Windows does not have.
void run_debug_prompt() {}

}  // namespace quarvel
