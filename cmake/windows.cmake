# The Windows build: mingw-w64 from Debian, through cmake/toolchains/mingw-w64.cmake, in a build
# tree of its own (scripts/build-windows). It builds quarvel.exe from the same layers as on
# Linux, with the host-bound files of windows/ in place of those of posix/, and tests that run
# under Wine. docs/windows-host.md tells how the host-bound parts are split.
enable_language(C)  # PCRE2, and GoogleTest's project asks for it
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The header-only libraries, reached through a folder of links: -I/usr/include would put the
# Linux system headers in front of mingw-w64's.
set(QUARVEL_WINDOWS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${QUARVEL_WINDOWS_INCLUDE_DIR})
foreach(entry nlohmann CLI fmt asio asio.hpp)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${QUARVEL_WINDOWS_INCLUDE_DIR}/${entry} SYMBOLIC)
endforeach()
add_library(quarvel_header_only INTERFACE)
target_include_directories(quarvel_header_only SYSTEM INTERFACE ${QUARVEL_WINDOWS_INCLUDE_DIR})
target_compile_definitions(quarvel_header_only INTERFACE FMT_HEADER_ONLY)
# gmtime_r and localtime_r, which mingw-w64's <time.h> offers on request.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)

# quarvel_windows_layer(<layer> [DEPENDS <layer>...] [LIBRARIES <target>...])
# As quarvel_layer of src/CMakeLists.txt: the layer's own files, with those of windows/ in place
# of those of posix/.
function(quarvel_windows_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;LIBRARIES")
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root}/quarvel)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/quarvel/${layer} ${root}/quarvel/${layer} SYMBOLIC)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/quarvel/${layer}/*.cpp
    ${CMAKE_SOURCE_DIR}/src/quarvel/${layer}/windows/*.cpp)
  add_library(quarvel_${layer} STATIC ${sources})
  target_include_directories(quarvel_${layer} PUBLIC ${root})
  list(TRANSFORM arg_DEPENDS PREPEND quarvel_)
  target_link_libraries(quarvel_${layer}
    PUBLIC ${arg_DEPENDS} ${arg_LIBRARIES} quarvel_header_only quarvel_warnings)
endfunction()

# PCRE2 from its Debian source package (scripts/build-windows fetches it): mingw-w64 has no
# package of it, and another engine would match differently (Unicode classes, backtracking).
set(QUARVEL_PCRE2_SOURCE_DIR "" CACHE PATH "Debian's PCRE2 source tree, built for Windows here")
if(NOT EXISTS ${QUARVEL_PCRE2_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "QUARVEL_PCRE2_SOURCE_DIR is no PCRE2 source tree: use scripts/build-windows")
endif()
set(BUILD_SHARED_LIBS OFF)
set(BUILD_STATIC_LIBS ON CACHE BOOL "" FORCE)
set(PCRE2_BUILD_PCRE2_8 ON CACHE BOOL "" FORCE)
set(PCRE2_SUPPORT_UNICODE ON CACHE BOOL "" FORCE)
foreach(off PCRE2_BUILD_PCRE2_16 PCRE2_BUILD_PCRE2_32 PCRE2_BUILD_PCRE2GREP PCRE2_BUILD_TESTS
    PCRE2_SUPPORT_JIT PCRE2_SUPPORT_LIBBZ2 PCRE2_SUPPORT_LIBZ PCRE2_SUPPORT_LIBEDIT
    PCRE2_SUPPORT_LIBREADLINE)
  set(${off} OFF CACHE BOOL "" FORCE)
endforeach()
add_subdirectory(${QUARVEL_PCRE2_SOURCE_DIR} ${CMAKE_BINARY_DIR}/pcre2 EXCLUDE_FROM_ALL SYSTEM)

# FFmpeg and OpenSSL for the load tools, built by scripts/build-windows from Debian's source
# packages into one prefix (mingw-w64 has no package of either): static libraries only.
set(QUARVEL_WINDOWS_DEPS_PREFIX "" CACHE PATH
  "Prefix of FFmpeg and OpenSSL built for Windows (scripts/build-windows)")
foreach(library avformat avcodec avutil ssl crypto)
  if(NOT EXISTS ${QUARVEL_WINDOWS_DEPS_PREFIX}/lib/lib${library}.a)
    message(FATAL_ERROR
      "QUARVEL_WINDOWS_DEPS_PREFIX has no lib/lib${library}.a: use scripts/build-windows")
  endif()
endforeach()
# libavformat, libavcodec and libavutil in link order, then the libraries their .pc files name
# (bcrypt: libavutil's random seed).
set(libav_libraries avformat avcodec avutil)
list(TRANSFORM libav_libraries REPLACE "(.+)" "${QUARVEL_WINDOWS_DEPS_PREFIX}/lib/lib\\1.a")
add_library(quarvel_windows_libav INTERFACE IMPORTED)
set_target_properties(quarvel_windows_libav PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUARVEL_WINDOWS_DEPS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "${libav_libraries};m;atomic;ole32;user32;bcrypt")
# OpenSSL::SSL and OpenSSL::Crypto, as on Linux. The prefix joins the tool chain's root, to
# which every search is confined.
list(APPEND CMAKE_FIND_ROOT_PATH ${QUARVEL_WINDOWS_DEPS_PREFIX})
set(OPENSSL_ROOT_DIR ${QUARVEL_WINDOWS_DEPS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

quarvel_windows_layer(core LIBRARIES pcre2-8-static)
target_compile_definitions(quarvel_core PRIVATE
  QUARVEL_BIN_TO_TOOLS="${QUARVEL_BIN_TO_TOOLS}" QUARVEL_BIN_TO_DATA="${QUARVEL_BIN_TO_DATA}")
quarvel_windows_layer(config DEPENDS core)
quarvel_windows_layer(box DEPENDS config LIBRARIES ws2_32 rpcrt4)
quarvel_windows_layer(inspection DEPENDS box)
quarvel_windows_layer(server DEPENDS inspection)
quarvel_windows_layer(api DEPENDS core LIBRARIES winhttp)
quarvel_windows_layer(results DEPENDS core)
quarvel_windows_layer(prepare DEPENDS server api results)
quarvel_windows_layer(load DEPENDS core)
quarvel_windows_layer(loadtest DEPENDS load server api results)
quarvel_windows_layer(run DEPENDS loadtest prepare)
target_compile_definitions(quarvel_run PRIVATE QUARVEL_RELEASE_VERSION="${QUARVEL_RELEASE_VERSION}")

# The program. Linked statically (the tool chain file), so it needs no DLL beside it.
add_executable(quarvel ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(quarvel PRIVATE quarvel_run)
set_target_properties(quarvel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/dist)

include(${CMAKE_CURRENT_LIST_DIR}/windows-tools.cmake)

if(NOT QUARVEL_BUILD_TESTS)
  return()
endif()

# GoogleTest from Debian's sources, built with the cross tool chain.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The tests run under Wine, in a prefix of this build tree (scripts/build-windows starts and
# stops its server around ctest).
set(QUARVEL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${QUARVEL_WINE_PREFIX} WINEDEBUG=-all wine)

enable_testing()
include(GoogleTest)

# The test helpers that build on both hosts: scratch directories, the captured log, the fake
# box connection, the test clocks and environment variables. The rest of tests/support runs
# Linux programs or hosts the HTTPS test server, which needs OpenSSL.
add_library(quarvel_windows_test_support STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/lib/captured_log.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/lib/fake_box_connection.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/lib/fake_clock.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/lib/fast_clock.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/lib/scoped_env.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/windows/test_pipe.cpp)
target_include_directories(quarvel_windows_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quarvel_windows_test_support PUBLIC quarvel_run GTest::gtest GTest::gmock)
target_compile_definitions(quarvel_windows_test_support PUBLIC
  QUARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUARVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
  QUARVEL_DIST_DIR="${QUARVEL_DIST_DIR}")

set(QUARVEL_WINDOWS_UNIT_TESTS
  base64_test.cpp bounded_line_reader_test.cpp box_connection_test.cpp box_counters_test.cpp
  box_cpu_times_test.cpp box_platform_test.cpp byte_string_literal_test.cpp
  capacity_search_test.cpp catch_http_errors_test.cpp clock_test.cpp config_loading_test.cpp
  config_parser_test.cpp dorvik_frame_source_test.cpp dorvik_line_patterns_test.cpp
  error_report_test.cpp form_encoding_test.cpp host_cpu_times_test.cpp host_file_test.cpp
  host_saturation_test.cpp human_readable_size_test.cpp interruption_deadline_test.cpp
  ip_literal_test.cpp json_reply_test.cpp linux_distribution_detector_test.cpp
  load_test_plan_test.cpp load_test_sample_evaluation_test.cpp load_test_statistics_test.cpp
  mount_table_test.cpp numbers_test.cpp quoted_test.cpp reader_end_watch_test.cpp
  recorded_period_test.cpp report_test.cpp results_export_test.cpp run_facts_test.cpp
  server_preparation_test.cpp server_version_test.cpp shell_quote_test.cpp sizing_test.cpp
  ssh_client_exit_test.cpp ssh_command_vector_test.cpp ssh_connection_addresses_test.cpp
  ssh_host_key_obtainer_test.cpp stream_type_stats_test.cpp
  sudo_configured_test.cpp telnet_client_test.cpp telnet_protocol_test.cpp time_diff_test.cpp
  time_uuid_test.cpp vms_scanner_test.cpp vms_test.cpp wake_event_test.cpp
  windows_command_line_test.cpp)
list(TRANSFORM QUARVEL_WINDOWS_UNIT_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
# Tests of the Windows implementations alone (tests/windows), and the child they run.
list(APPEND QUARVEL_WINDOWS_UNIT_TESTS ${CMAKE_SOURCE_DIR}/tests/windows/windows_process_test.cpp)
add_executable(process_tree_probe ${CMAKE_SOURCE_DIR}/tests/windows/process_tree_probe.cpp)
target_link_libraries(process_tree_probe PRIVATE quarvel_core shell32)
add_executable(quarvel_windows_unit_tests ${QUARVEL_WINDOWS_UNIT_TESTS})
add_dependencies(quarvel_windows_unit_tests process_tree_probe)
target_include_directories(quarvel_windows_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quarvel_windows_unit_tests PRIVATE quarvel_windows_test_support
  GTest::gtest_main ws2_32 mswsock)  # Asio's sockets, for the Telnet client's peer
# Listed when ctest runs, not after the link: the build needs no Wine.
gtest_discover_tests(quarvel_windows_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS windows)

# The libraries of the load tools and the test peer plink.exe, each doing its job under Wine:
# media files read as on Linux, a TLS client handshake with a Linux server, plink's banner.
set(QUARVEL_WINDOWS_PLINK "" CACHE FILEPATH
  "plink.exe built from Debian's PuTTY source package (scripts/build-windows), a test peer")
add_executable(third_party_probe ${CMAKE_SOURCE_DIR}/tests/windows/third_party_probe.cpp)
target_link_libraries(third_party_probe PRIVATE quarvel_windows_libav OpenSSL::SSL ws2_32
  quarvel_warnings)
add_test(NAME windows_third_party_libraries COMMAND env WINEPREFIX=${QUARVEL_WINE_PREFIX}
  bash ${CMAKE_SOURCE_DIR}/tests/windows/third_party_test.sh $<TARGET_FILE:third_party_probe>
  ${QUARVEL_WINDOWS_PLINK} ${CMAKE_SOURCE_DIR}/tools/media/make-media)
set_tests_properties(windows_third_party_libraries PROPERTIES LABELS windows TIMEOUT 180)

# Ctrl+C: SIGINT to the Wine process arrives as a console control event.
add_executable(ctrl_c_probe ${CMAKE_SOURCE_DIR}/tests/windows/ctrl_c_probe.cpp)
target_link_libraries(ctrl_c_probe PRIVATE quarvel_core)
add_test(NAME windows_ctrl_c_ends_a_wait COMMAND env WINEPREFIX=${QUARVEL_WINE_PREFIX}
  bash ${CMAKE_SOURCE_DIR}/tests/windows/ctrl_c_test.sh $<TARGET_FILE:ctrl_c_probe>)
set_tests_properties(windows_ctrl_c_ends_a_wait PROPERTIES LABELS windows TIMEOUT 60)

# The HTTP client through WinHTTP, against the local HTTPS test server. That server needs
# OpenSSL, which Debian has not built for mingw-w64: tests/support/https_peer hosts it as a
# Linux program, built here with the host's compiler, and runs each test under Wine beside it
# with the ports in the environment (Wine's programs reach the host's loopback).
include(ExternalProject)
ExternalProject_Add(https_peer
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/tests/support/https_peer
  BINARY_DIR ${CMAKE_BINARY_DIR}/https-peer
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DQUARVEL_WERROR=${QUARVEL_WERROR}
    -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
add_executable(quarvel_windows_http_tests ${CMAKE_SOURCE_DIR}/tests/windows/http_client_test.cpp)
target_include_directories(quarvel_windows_http_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quarvel_windows_http_tests PRIVATE quarvel_api GTest::gtest_main)
add_dependencies(quarvel_windows_http_tests https_peer)
set_target_properties(quarvel_windows_http_tests PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_BINARY_DIR}/https-peer/https_peer;${CMAKE_CROSSCOMPILING_EMULATOR}")
gtest_discover_tests(quarvel_windows_http_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS windows)

# quarvel.exe itself: its help screen; Ctrl+C while its ping hangs (ctrl_c_probe in place of
# ping.exe); and a run that ends at the ping step in a network namespace without network, where
# Windows' ping (tests/windows/windows_ping.cpp, in place of Wine's) gets no reply.
add_executable(windows_ping ${CMAKE_SOURCE_DIR}/tests/windows/windows_ping.cpp)
target_link_libraries(windows_ping PRIVATE iphlpapi ws2_32)
add_test(NAME windows_quarvel_exe COMMAND env WINEPREFIX=${QUARVEL_WINE_PREFIX}
  bash ${CMAKE_SOURCE_DIR}/tests/windows/quarvel_exe_test.sh $<TARGET_FILE:quarvel>
  $<TARGET_FILE:windows_ping> $<TARGET_FILE:ctrl_c_probe>)
set_tests_properties(windows_quarvel_exe PROPERTIES LABELS windows TIMEOUT 180)

# The tools' unit tests, in a binary of their own: they need only the tools' libraries.
set(QUARVEL_WINDOWS_TOOL_TESTS toolkit_event_loop_test.cpp fennick_discovery_responder_test.cpp
  fennick_frame_timeline_test.cpp fennick_http_request_test.cpp fennick_options_test.cpp
  fennick_stream_server_test.cpp fennick_ts_packetizer_test.cpp fennick_ws_discovery_test.cpp
  dorvik_h264_depacketizer_test.cpp dorvik_output_lines_test.cpp dorvik_rtp_timestamps_test.cpp
  dorvik_rtsp_reply_test.cpp)
if(TARGET OpenSSL::SSL)
  list(APPEND QUARVEL_WINDOWS_TOOL_TESTS dorvik_options_test.cpp)  # the Basic authorization
endif()
list(TRANSFORM QUARVEL_WINDOWS_TOOL_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
add_executable(quarvel_windows_tool_tests ${QUARVEL_WINDOWS_TOOL_TESTS})
target_include_directories(quarvel_windows_tool_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The output lines are checked with the benchmark's own line patterns (load/).
target_link_libraries(quarvel_windows_tool_tests PRIVATE fennick_lib dorvik_lib
  quarvel_windows_test_support GTest::gtest_main)
if(TARGET OpenSSL::SSL)
  target_link_libraries(quarvel_windows_tool_tests PRIVATE dorvik_sessions)
endif()
gtest_discover_tests(quarvel_windows_tool_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS windows)

# A program on the tools' loop: Ctrl+C ends its loop and it exits 0, as the tools do.
add_executable(tool_loop_probe ${CMAKE_SOURCE_DIR}/tests/windows/tool_loop_probe.cpp)
target_link_libraries(tool_loop_probe PRIVATE tool_common)
add_test(NAME windows_ctrl_c_ends_a_tool_loop COMMAND env WINEPREFIX=${QUARVEL_WINE_PREFIX}
  bash ${CMAKE_SOURCE_DIR}/tests/windows/ctrl_c_test.sh $<TARGET_FILE:tool_loop_probe> 0)
set_tests_properties(windows_ctrl_c_ends_a_tool_loop PROPERTIES LABELS windows TIMEOUT 60)

# fennick.exe and dorvik.exe under Wine, where the libraries they need were built.
if(TARGET fennick AND TARGET dorvik)
  add_test(NAME windows_tool_exes COMMAND env WINEPREFIX=${QUARVEL_WINE_PREFIX}
    bash ${CMAKE_SOURCE_DIR}/tests/windows/tool_exes_test.sh $<TARGET_FILE:fennick>
    $<TARGET_FILE:dorvik>)
  set_tests_properties(windows_tool_exes PROPERTIES LABELS windows TIMEOUT 120)
endif()
