#pragma once
// The process's memory holds the box and server passwords and the session token, so it never
// goes into a core file.

namespace quarvel {

// Marks the process not dumpable and sets its core file size limit to 0. Call first thing in
// main. Programs it starts inherit the limit of 0 (their memory holds the same secrets);
// exec makes them dumpable again. Being not dumpable also keeps other processes of the same
// user from attaching a debugger or reading /proc/PID/mem; the process's own /proc/self
// stays readable. Never fails: a refusal leaves the process as it was.
void disable_core_dumps() noexcept;

}  // namespace quarvel
