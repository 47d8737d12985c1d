add_library(quarvel_sanitizers INTERFACE)
if(QUARVEL_SANITIZE)
  # A report must fail the test that caused it: UBSan only warns and goes on by default.
  # -O1 with line tables only: the usual level for sanitizers, and much quicker to build than -O2 -g,
  # which counts on 2 cores (CI builds this tree as well as the main one).
  target_compile_options(quarvel_sanitizers INTERFACE -fsanitize=${QUARVEL_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer -O1 -g1)
  target_link_options(quarvel_sanitizers INTERFACE -fsanitize=${QUARVEL_SANITIZE} -fno-sanitize-recover=all)
  # The runtimes' default options; every program that links the library gets them.
  target_sources(quarvel_sanitizers INTERFACE ${CMAKE_CURRENT_LIST_DIR}/sanitizers/default_options.cpp)
endif()
