// Stand-in for the Android log: logcat-like lines on stderr, and optionally
// appended to a file (the service's debug mode copies its tag's log there).
#pragma once

#include <cstdarg>

enum PlatLogPrio {
    PLAT_LOG_VERBOSE = 2,
    PLAT_LOG_DEBUG = 3,
    PLAT_LOG_INFO = 4,
    PLAT_LOG_WARN = 5,
    PLAT_LOG_ERROR = 6,
    PLAT_LOG_FATAL = 7,
};

int plat_log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int plat_log_vprint(int prio, const char *tag, const char *fmt, va_list ap);

// Copies every later line of `tag` to `path` (appended; created 0600; a
// symbolic link is refused). A null path stops the copy. Returns 0 on success.
int plat_log_copy_to_file(const char *tag, const char *path);

// Lines below this priority are not written to stderr (the file copy keeps all).
void plat_log_set_min_stderr_prio(int prio);

// Test hook: receives every formatted message (priority, tag, text without
// the trailing newline). Null removes it.
typedef void (*PlatLogHook)(int prio, const char *tag, const char *text);
void plat_log_set_hook(PlatLogHook hook);
