// Sanitizer defaults of the server in the sanitized test build. The harness hands the
// server only the environment a test chooses, so the options live in the binary: the
// test preloads come before the sanitizer runtime, the heap is kept until exit by
// design, and every report lands in a file that the test command checks afterwards. The
// runtime catches no signal, so that the server's dispositions stay its own (a crash still
// ends the process with that signal, which the tests see).
#define ZODERAZA_COMMON_OPTIONS                                                         \
    "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:log_path="            \
    ZODERAZA_SANITIZER_REPORTS "/zoderaza"

extern "C" const char* __asan_default_options() {
    return "verify_asan_link_order=0:detect_leaks=0:" ZODERAZA_COMMON_OPTIONS;
}

extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:" ZODERAZA_COMMON_OPTIONS;
}
