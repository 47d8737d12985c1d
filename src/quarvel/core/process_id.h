#pragma once
// A process's id as the host numbers it: a pid on POSIX hosts, a process id (DWORD) on
// Windows.

#ifdef _WIN32
namespace quarvel {
using ProcessId = unsigned long;
}  // namespace quarvel
#else
#include <sys/types.h>
namespace quarvel {
using ProcessId = pid_t;
}  // namespace quarvel
#endif
