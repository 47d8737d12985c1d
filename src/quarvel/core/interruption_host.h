#pragma once
// The host's half of core/interruption.h: how signals (or console control events) reach the
// program, and how a recorded one wakes every wait.

#include "quarvel/core/interruption.h"

namespace quarvel::interruption {

// Makes wake_handle() ready for good.
void wake_waits();

// The main thread pauses in the debug prompt at its next check().
void request_debug_prompt();

}  // namespace quarvel::interruption
