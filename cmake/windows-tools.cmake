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

# fennick: everything but main and the media file reader is its library, as on Linux; reading
# media needs libavformat, built for Windows apart (quarvel_windows_libav).
file(GLOB fennick_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fennick/*.cpp
  ${CMAKE_SOURCE_DIR}/tools/fennick/windows/*.cpp)
list(REMOVE_ITEM fennick_sources ${CMAKE_SOURCE_DIR}/tools/fennick/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/fennick/media_file.cpp)
add_library(fennick_lib STATIC ${fennick_sources})
target_link_libraries(fennick_lib PUBLIC tool_common iphlpapi mswsock)
if(TARGET quarvel_windows_libav)
  add_executable(fennick ${CMAKE_SOURCE_DIR}/tools/fennick/main.cpp
    ${CMAKE_SOURCE_DIR}/tools/fennick/media_file.cpp)
  target_link_libraries(fennick PRIVATE fennick_lib quarvel_windows_libav)
  set_target_properties(fennick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/dist/tools/bin)
endif()

# dorvik: its parsers, depacketizer and output lines are its library; the sessions and their
# sockets need OpenSSL, built for Windows apart (OpenSSL::SSL), as does the program.
set(dorvik_tls_sources session.cpp stream_reader.cpp stream_socket.cpp)
file(GLOB dorvik_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/dorvik/*.cpp)
list(TRANSFORM dorvik_tls_sources PREPEND ${CMAKE_SOURCE_DIR}/tools/dorvik/)
list(REMOVE_ITEM dorvik_sources ${CMAKE_SOURCE_DIR}/tools/dorvik/main.cpp ${dorvik_tls_sources})
add_library(dorvik_lib STATIC ${dorvik_sources})
target_link_libraries(dorvik_lib PUBLIC tool_common)
if(TARGET OpenSSL::SSL)
  add_library(dorvik_sessions STATIC ${dorvik_tls_sources})
  target_link_libraries(dorvik_sessions PUBLIC dorvik_lib OpenSSL::SSL OpenSSL::Crypto)
  add_executable(dorvik ${CMAKE_SOURCE_DIR}/tools/dorvik/main.cpp)
  target_link_libraries(dorvik PRIVATE dorvik_sessions)
  set_target_properties(dorvik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/dist/tools/bin)
endif()

# The cameras' media files beside the program, where quarvel.exe looks for them by default
# (.\high.ts, .\low.ts): made by the same script as on Linux, with the build machine's ffmpeg.
find_program(FFMPEG_PROGRAM ffmpeg REQUIRED)
set(QUARVEL_WINDOWS_MEDIA_FILES ${CMAKE_BINARY_DIR}/dist/high.ts ${CMAKE_BINARY_DIR}/dist/low.ts)
add_custom_command(OUTPUT ${QUARVEL_WINDOWS_MEDIA_FILES}
  COMMAND ${CMAKE_SOURCE_DIR}/tools/media/make-media ${CMAKE_BINARY_DIR}/dist
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/media/make-media
  COMMENT "Making the virtual cameras' media files high.ts and low.ts"
  VERBATIM)
add_custom_target(fennick_media ALL DEPENDS ${QUARVEL_WINDOWS_MEDIA_FILES})
