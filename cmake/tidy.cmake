# `tidy`: clang-tidy with the checks of .clang-tidy over the program's sources (src/), from this
# tree's compile_commands.json; any finding fails it.
find_program(RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14)
if(RUN_CLANG_TIDY AND CLANG_TIDY)
  cmake_host_system_information(RESULT _quarvel_cores QUERY NUMBER_OF_LOGICAL_CORES)
  add_custom_target(tidy
    COMMAND ${RUN_CLANG_TIDY} -quiet -clang-tidy-binary ${CLANG_TIDY} -p ${CMAKE_BINARY_DIR}
      -j ${_quarvel_cores} ${CMAKE_SOURCE_DIR}/src/
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    USES_TERMINAL
    COMMENT "clang-tidy over src/")
endif()
