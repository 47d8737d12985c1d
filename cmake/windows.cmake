# The Windows build: mingw-w64 from Debian, through cmake/toolchains/mingw-w64.cmake, in a build
# tree of its own (scripts/build-windows). It builds the parts that need no host API yet, one
# static library per layer as on Linux, and unit tests of them that run under Wine.
# docs/windows-host.md tells what is still tied to the Linux host and where it goes.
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

# quarvel_windows_layer(<layer> SOURCES <file>... [DEPENDS <layer>...])
# As quarvel_layer of src/CMakeLists.txt, with the layer's files named one by one: those that
# build for Windows so far.
function(quarvel_windows_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;DEPENDS")
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root}/quarvel)
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/quarvel/${layer} ${root}/quarvel/${layer} SYMBOLIC)
  list(TRANSFORM arg_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/quarvel/${layer}/)
  add_library(quarvel_${layer} STATIC ${arg_SOURCES})
  target_include_directories(quarvel_${layer} PUBLIC ${root})
  list(TRANSFORM arg_DEPENDS PREPEND quarvel_)
  target_link_libraries(quarvel_${layer} PUBLIC ${arg_DEPENDS} quarvel_header_only quarvel_warnings)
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

quarvel_windows_layer(core SOURCES
  base64.cpp clock.cpp console.cpp error_report.cpp errors.cpp
  file_reading.cpp host_file.cpp host_cpu_times.cpp host_temp_file.cpp interruption.cpp log.cpp
  log_file_ref.cpp numbers.cpp output_lines.cpp platform_errors.cpp process_errors.cpp
  program_directory.cpp progress_line.cpp quoted.cpp regex.cpp report.cpp text.cpp utf8.cpp
  windows_command_line.cpp
  windows/child_process.cpp windows/child_reaper.cpp windows/console_stream.cpp
  windows/core_dumps.cpp windows/debug_prompt.cpp windows/host_cpu_reading.cpp
  windows/host_file.cpp windows/host_wait.cpp windows/interruption_signals.cpp
  windows/pipe_input.cpp windows/pipe_io.cpp windows/run_process.cpp windows/running_executable.cpp
  windows/spawn.cpp windows/unique_fd.cpp windows/wake_event.cpp windows/wide_text.cpp
  windows/windows_error.cpp)
target_link_libraries(quarvel_core PUBLIC pcre2-8-static)
target_compile_definitions(quarvel_core PRIVATE
  QUARVEL_BIN_TO_TOOLS="${QUARVEL_BIN_TO_TOOLS}" QUARVEL_BIN_TO_DATA="${QUARVEL_BIN_TO_DATA}")
quarvel_windows_layer(config DEPENDS core SOURCES
  config_file_reader.cpp config_loading.cpp config_parser.cpp option_catalogue.cpp
  option_conversion.cpp option_value.cpp)
quarvel_windows_layer(box DEPENDS config SOURCES
  box_connection.cpp box_test_result.cpp host_test_result.cpp shell_quote.cpp ssh_client_exit.cpp
  ssh_command_vector.cpp ssh_host_key_obtainer.cpp sudo_configured.cpp telnet_client.cpp
  telnet_protocol.cpp
  windows/telnet_socket.cpp windows/time_uuid.cpp)
target_link_libraries(quarvel_box PUBLIC ws2_32 rpcrt4)
quarvel_windows_layer(inspection DEPENDS box SOURCES
  box_platform.cpp box_properties_report.cpp decimal_digits.cpp human_readable_size.cpp
  linux_distribution.cpp linux_distribution_detector.cpp mount_table.cpp)
quarvel_windows_layer(server DEPENDS inspection SOURCES running_vms.cpp vms.cpp)
quarvel_windows_layer(api DEPENDS core SOURCES
  byte_string_literal.cpp camera.cpp camera_schedule_task.cpp catch_http_errors.cpp
  form_encoding.cpp http_client.cpp json_reply.cpp recorded_period.cpp server_api.cpp
  server_api_operations.cpp server_replies.cpp server_version.cpp
  windows/http_transport.cpp)
target_link_libraries(quarvel_api PUBLIC winhttp)
quarvel_windows_layer(results DEPENDS core SOURCES
  atomic_file.cpp html_report.cpp output_path_check.cpp results_json.cpp run_record.cpp
  run_results.cpp svg_chart.cpp)
quarvel_windows_layer(prepare DEPENDS server api results SOURCES
  archive_clearing.cpp camera_cleanup.cpp storage.cpp storage_path_check.cpp)
quarvel_windows_layer(load DEPENDS core SOURCES
  bounded_line_reader.cpp dorvik_frame_source.cpp dorvik_line_patterns.cpp regex_char_classes.cpp
  stream_reader_runner.cpp stream_type_stats.cpp streams_map.cpp terminating_child.cpp
  test_camera_runner.cpp tool_launch.cpp)
quarvel_windows_layer(loadtest DEPENDS load server api results SOURCES
  archive_read_position.cpp box_clock_comparison.cpp box_counters.cpp box_cpu_times.cpp
  box_ram_check.cpp box_time.cpp capacity_range.cpp capacity_search.cpp capacity_verdict.cpp
  host_saturation.cpp load_test_plan.cpp load_test_statistics.cpp reader_end_watch.cpp
  recording_check.cpp sample_evaluation.cpp sample_record.cpp sizing.cpp
  storage_failure_count.cpp storage_free_space.cpp)
quarvel_windows_layer(run DEPENDS loadtest prepare SOURCES
  command_line.cpp release_version.cpp run_facts.cpp)
target_compile_definitions(quarvel_run PRIVATE QUARVEL_RELEASE_VERSION="${QUARVEL_RELEASE_VERSION}")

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
set(QUARVEL_WINDOWS_UNIT_TESTS
  base64_test.cpp byte_string_literal_test.cpp capacity_search_test.cpp
  dorvik_line_patterns_test.cpp form_encoding_test.cpp host_file_test.cpp
  human_readable_size_test.cpp json_reply_test.cpp numbers_test.cpp quoted_test.cpp
  reader_end_watch_test.cpp recorded_period_test.cpp server_version_test.cpp sizing_test.cpp
  ssh_client_exit_test.cpp ssh_command_vector_test.cpp telnet_client_test.cpp
  telnet_protocol_test.cpp time_uuid_test.cpp wake_event_test.cpp windows_command_line_test.cpp)
list(TRANSFORM QUARVEL_WINDOWS_UNIT_TESTS PREPEND ${CMAKE_SOURCE_DIR}/tests/unit/)
# Tests of the Windows implementations alone (tests/windows), and the child they run.
list(APPEND QUARVEL_WINDOWS_UNIT_TESTS ${CMAKE_SOURCE_DIR}/tests/windows/windows_process_test.cpp)
add_executable(process_tree_probe ${CMAKE_SOURCE_DIR}/tests/windows/process_tree_probe.cpp)
target_link_libraries(process_tree_probe PRIVATE quarvel_core shell32)
add_executable(quarvel_windows_unit_tests ${QUARVEL_WINDOWS_UNIT_TESTS})
add_dependencies(quarvel_windows_unit_tests process_tree_probe)
target_include_directories(quarvel_windows_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(quarvel_windows_unit_tests PRIVATE quarvel_run GTest::gtest_main
  GTest::gmock ws2_32 mswsock)  # Asio's sockets, for the Telnet client's peer
# Listed when ctest runs, not after the link: the build needs no Wine.
gtest_discover_tests(quarvel_windows_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS windows)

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
