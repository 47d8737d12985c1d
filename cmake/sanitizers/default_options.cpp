// Default options of the sanitizer runtimes, compiled into every program of a sanitized build
// (QUARVEL_SANITIZE). A report must fail the test that caused it, also in a child process the
// test starts, so every runtime halts at its first report. ASAN_OPTIONS, UBSAN_OPTIONS and
// TSAN_OPTIONS still override single options.

extern "C" {
const char* __asan_default_options();
const char* __ubsan_default_options();
const char* __tsan_default_options();

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "detect_leaks=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

// ThreadSanitizer also sleeps a second at every exit by default, which the tests of prompt
// shutdown would take for a slow exit.
__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0";
}
}
