/*
 * Formats log messages, passes them to an optional hook, and writes them to stderr and, for one
 * chosen tag, to a copy file. The message is formatted before the mutex is taken, so the lock
 * covers only the writes and the copy-file state. The hook runs ahead of it, unlocked, and sees
 * messages below the stderr threshold too.
 */
#include "platform/android_log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "platform/fd_io.h"

namespace {

std::mutex g_log_mutex;
int g_copy_fd = -1;
std::string g_copy_tag;
std::atomic<int> g_min_stderr{PLAT_LOG_VERBOSE};
std::atomic<PlatLogHook> g_hook{nullptr};

// The priority is the index: 4 gives 'I'.
char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEF";
    return (prio >= 0 && prio < 8) ? letters[prio] : '?';
}

} // namespace

int plat_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    char text[4096];
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    size_t len = strlen(text);
    // The line format adds its own newline, so "done\n\n" becomes one line and the return value is
    // 4.
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    if (!tag)
        tag = "";

    if (PlatLogHook hook = g_hook.load())
        hook(prio, tag, text);

    // "MM-DD HH:MM:SS.mmm P/tag( pid): text", as logcat -v time prints it.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char line[4096 + 128];
    int n = snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03d %c/%s(%5d): %s\n", tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(tv.tv_usec / 1000), prio_letter(prio), tag,
                     (int)getpid(), text);
    if (n < 0)
        return n;
    // snprintf returns the length it wanted, which can exceed the buffer when the tag is long.
    size_t out = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;

    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (prio >= g_min_stderr.load())
        write_all(STDERR_FILENO, line, out);
    // The stderr threshold does not apply to the copy.
    if (g_copy_fd >= 0 && g_copy_tag == tag)
        write_all(g_copy_fd, line, out);
    return (int)len;
}

int plat_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = plat_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

int plat_log_copy_to_file(const char *tag, const char *path)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The old copy is closed first, so a null path or a failed open leaves copying off.
    if (g_copy_fd >= 0) {
        close(g_copy_fd);
        g_copy_fd = -1;
    }
    if (!path)
        return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    g_copy_fd = fd;
    g_copy_tag = tag ? tag : "";
    return 0;
}

void plat_log_set_min_stderr_prio(int prio) { g_min_stderr = prio; }

void plat_log_set_hook(PlatLogHook hook) { g_hook = hook; }
