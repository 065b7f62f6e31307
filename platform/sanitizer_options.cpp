// The sanitizer settings every executable of a sanitized build carries.
//
// Linked only into the executables of a sanitized build (see
// cmake/sanitizers.cmake), never into a library or a shipped program. The
// runtimes read these before main and before the environment: the simulated
// Mac hands its programs a clean environment, so options given there through
// ASAN_OPTIONS and the like would not reach the daemon, the core, or the
// tool. What the environment does set still overrides these.
//
// Reports go to standard error, or, where the directory /var/log/sanitizer
// exists (the simulated Mac binds it in and fails its run when anything is
// left there), to a file of their own in it, named after the executable and
// its process. Leak checking is on in every program: a process that ends by
// itself must have freed or still reach everything it allocated. One that is
// killed (SIGKILL by a test, or the end of a simulated Mac) never runs the
// check, so it cannot report a false leak.

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#define VELMORANDI_REPORT_DIRECTORY "/var/log/sanitizer"
#define VELMORANDI_LOG_TO_DIRECTORY "log_path=" VELMORANDI_REPORT_DIRECTORY "/report:log_exe_name=1:"

// The runtimes call these while they start, before they can take note of
// anything: this file is built without instrumentation, and uses no libc
// beyond a bare system call.
#define VELMORANDI_DEFAULT_OPTIONS __attribute__((visibility("default"), used))

bool reportDirectoryExists() {
    return ::syscall(SYS_faccessat, AT_FDCWD, VELMORANDI_REPORT_DIRECTORY, W_OK | X_OK, 0) == 0;
}

}  // namespace

extern "C" {

// The end-to-end tests preload a library of their own into the control tool
// (LD_PRELOAD), which puts it before the runtime in the list of libraries;
// the runtime is still loaded at start, which is all that the order check
// is there to ensure.
#define VELMORANDI_ASAN "detect_leaks=1:halt_on_error=1:verify_asan_link_order=0"

VELMORANDI_DEFAULT_OPTIONS const char* __asan_default_options() {
    return reportDirectoryExists() ? VELMORANDI_LOG_TO_DIRECTORY VELMORANDI_ASAN : VELMORANDI_ASAN;
}

VELMORANDI_DEFAULT_OPTIONS const char* __lsan_default_options() {
    return reportDirectoryExists() ? VELMORANDI_LOG_TO_DIRECTORY "" : "";
}

VELMORANDI_DEFAULT_OPTIONS const char* __ubsan_default_options() {
    return reportDirectoryExists() ? VELMORANDI_LOG_TO_DIRECTORY "print_stacktrace=1:halt_on_error=1"
                                   : "print_stacktrace=1:halt_on_error=1";
}

VELMORANDI_DEFAULT_OPTIONS const char* __tsan_default_options() {
    return reportDirectoryExists() ? VELMORANDI_LOG_TO_DIRECTORY "halt_on_error=1:second_deadlock_stack=1"
                                   : "halt_on_error=1:second_deadlock_stack=1";
}

}  // extern "C"
