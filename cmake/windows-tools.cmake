# The host-side tools for Windows (included by cmake/windows.cmake): the same files as on Linux,
# with those of tools/common/windows in place of tools/common/posix.
file(GLOB tool_common_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/common/*.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/windows/*.cpp)
add_library(tool_common STATIC ${tool_common_sources})
target_include_directories(tool_common PUBLIC ${CMAKE_SOURCE_DIR}/tools)
# winmm: the timer resolution the loop asks for.
target_link_libraries(tool_common PUBLIC quarvel_warnings ws2_32 winmm)
# Sockets and console handlers need <windows.h> without its min and max macros, and without
# the COM headers (their `interface` macro).
target_compile_definitions(tool_common PUBLIC NOMINMAX WIN32_LEAN_AND_MEAN)
