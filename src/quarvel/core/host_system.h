#pragma once

namespace quarvel {

// The host's operating system. Windows-only behaviour is plain logic selected by this
// value, so it is exercised by tests on any host.
enum class HostSystem { Linux, Windows };

constexpr HostSystem current_host_system() {
#ifdef _WIN32
    return HostSystem::Windows;
#else
    return HostSystem::Linux;
#endif
}

}  // namespace quarvel
