add_library(quarvel_sanitizers INTERFACE)
if(QUARVEL_SANITIZE)
  target_compile_options(quarvel_sanitizers INTERFACE -fsanitize=${QUARVEL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(quarvel_sanitizers INTERFACE -fsanitize=${QUARVEL_SANITIZE})
endif()

# ThreadSanitizer sleeps a second at every exit by default, which the tests of prompt
# shutdown would take for a slow exit.
set(QUARVEL_SANITIZER_TEST_ENVIRONMENT "")
if(QUARVEL_SANITIZE MATCHES "thread")
  set(QUARVEL_SANITIZER_TEST_ENVIRONMENT "TSAN_OPTIONS=atexit_sleep_ms=0")
endif()
