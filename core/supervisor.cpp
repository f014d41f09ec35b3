/*
 * Runs as the parent process that sets up the terminals, the state page and the data folder once,
 * then forks the service in an endless loop. Setup comes before the first fork so that each
 * service child inherits the same descriptors, page and UART path. The parent then blocks in
 * waitpid and starts a new child when the old one ends. The stop handler and the loop share
 * s_servicePid, which is nonzero only while a child is believed to be running.
 */
#include "core/supervisor.h"

#include "core/config_store.h"
#include "core/data_folder.h"
#include "core/dovra_log.h"
#include "core/monotonic_clock.h"
#include "core/service_globals.h"
#include "core/service_main.h"
#include "platform/hu_root.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kTmpSuffix[] = ".tmp";

void sleep_ms(unsigned ms)
{
    // 1500 ms becomes 1 s plus 500000000 ns; the split keeps tv_nsec below one second, as
    // nanosleep requires.
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On a signal nanosleep stores the time left in ts, so the loop sleeps the remainder instead
    // of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Bounded copy of a command-line text into a fixed field.
void copy_field(char *dst, size_t size, const char *src)
{
    // size must be at least 1. With size 4, "abcdef" is stored as "abc" and a terminator.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The service child: dies with the supervisor, so that a stopped supervisor
// never leaves a service holding the UART.
[[noreturn]] void run_service(const char *args, pid_t supervisor)
{
    // This must come before the getppid check: a parent that died earlier sends no signal, but the
    // check then sees a changed parent pid. In the other order a death between the two calls would
    // go unnoticed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor)
        _exit(0);
    // args is null unless the command line gave both a path and a second value.
    dovra_main(args);
    DLOGD("%s ExitProcess", "main");
    exit(0);
}

// Read by the stop signal's handler: a lock-free atomic is safe there.
std::atomic<pid_t> s_servicePid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Asked to stop (by init or a test): the service goes with the supervisor
// and is reaped here, so nothing is left behind.
void on_stop_signal(int)
{
    // Zero means there is no child to stop. A child forked but not yet stored here is still
    // covered by its parent-death signal.
    pid_t pid = s_servicePid.load(std::memory_order_relaxed);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // _exit skips the exit handlers and stdio flushing, which must not run inside a signal
    // handler.
    _exit(0);
}

} // namespace

void set_uart_path(const char *path)
{
    copy_field(g_uartPath, sizeof(g_uartPath), path);
}

int open_ptms(const char *linkPath)
{
    // Without O_NOCTTY the terminal could become the controlling one. O_CLOEXEC acts on exec, not
    // on fork, so the service child keeps the descriptor.
    int fd = open("/dev/ptmx", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        DLOGE("%s error: open /dev/ptmx error \n", __func__);
        return -1;
    }
    DLOGE("%s error: open /dev/ptmx succeed O_NONBLOCK", __func__);
    // The slave cannot be opened until the master has been granted and unlocked, so both calls
    // precede the open below.
    grantpt(fd);
    unlockpt(fd);
    char slave[128];
    if (ptsname_r(fd, slave, sizeof(slave)) != 0)
        slave[0] = 0;
    // A line protocol: the slave must neither echo nor translate.
    int sfd = slave[0] ? open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (sfd >= 0) {
        struct termios tio;
        if (tcgetattr(sfd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(sfd, TCSANOW, &tio);
        }
        // The raw settings belong to the terminal, not to this descriptor, and stay while the
        // master is open.
        close(sfd);
    }
    std::string link = hu_path(linkPath);
    // For "/dev/hux" the last slash is at 4, so "/dev" is created if needed. A slash at 0 means
    // the parent is the root, which needs no creation.
    size_t slash = link.rfind('/');
    if (slash != std::string::npos && slash > 0)
        hu_mkdirs(link.substr(0, slash), 0755);
    // symlink fails on an existing name, so a link left by an earlier run has to go first.
    unlink(link.c_str());
    if (chmod(slave, 0666) != 0)
        DLOGE("%s error: chmod 0666 slave error\n", __func__);
    if (symlink(slave, link.c_str()) != 0) {
        DLOGE("%s error: link %s to %s error", __func__, link.c_str(), slave);
        // Closing the master gives the pair back; on success the caller owns the descriptor.
        close(fd);
        return -3;
    }
    DLOGD("%s link %s to %s succeed\n", __func__, link.c_str(), slave);
    return fd;
}

// May rewrite g_uartPath itself, so a later call returns at the first check. The result points
// into that shared buffer and changes with it.
const char *GetSerialIndex()
{
    if (strstr(g_uartPath, kTmpSuffix)) {
        DLOGD("%s must open (%s) start", __func__, g_uartPath);
        return g_uartPath;
    }
    size_t len = strnlen(g_uartPath, sizeof(g_uartPath));
    // sizeof counts the terminator: a 10-character path needs 10 + 5 = 15 bytes.
    if (len + sizeof(kTmpSuffix) > UART_TMP_PATH_SIZE) {
        DLOGE("%s error: path too long for the %s probe, open (%s)", __func__, kTmpSuffix, g_uartPath);
        return g_uartPath;
    }
    char tmp[UART_TMP_PATH_SIZE];
    memcpy(tmp, g_uartPath, len);
    memcpy(tmp + len, kTmpSuffix, sizeof(kTmpSuffix));
    DLOGD("%s access (%s) start", __func__, tmp);
    if (access(tmp, F_OK) == 0) {
        DLOGD("%s access (%s) suceess, so open it", __func__, tmp);
        copy_field(g_uartPath, sizeof(g_uartPath), tmp);
    } else {
        DLOGD("%s access (%s) fail, so open (%s)", __func__, tmp, g_uartPath);
    }
    return g_uartPath;
}

int supervisor_main(int argc, char **argv)
{
    DLOGD("%s Bluetooth Start", "main");
    // The fixed default device lives under the root like every fixed path.
    std::string defPath = hu_path(UART_DEFAULT_PATH);
    set_uart_path(defPath.c_str());

    // Static, so the block stays valid for each fork in the loop below.
    static char serviceArgs[SERVICE_ARGS_SIZE];
    const char *args = nullptr;
    // A fourth argv entry is accepted but not read here. With argc 2 just the path is taken and
    // args stays null; other counts keep the default path.
    if (argc == 3 || argc == 4) {
        memset(serviceArgs, 0, sizeof(serviceArgs));
        copy_field(serviceArgs + SERVICE_ARGS_PATH_OFF, SERVICE_ARGS_FIELD, argv[1]);
        copy_field(serviceArgs + SERVICE_ARGS_BAUD_OFF, SERVICE_ARGS_FIELD, argv[2]);
        DLOGD("%s argv[1] = [%d]%s\n", "main", static_cast<int>(strlen(argv[1])), argv[1]);
        DLOGD("%s argv[2] = [%d]%s\n", "main", static_cast<int>(strlen(argv[2])), argv[2]);
        set_uart_path(argv[1]);
        args = serviceArgs;
    } else if (argc == 2) {
        DLOGD("%s argv[1] = [%d]%s\n", "main", static_cast<int>(strlen(argv[1])), argv[1]);
        set_uart_path(argv[1]);
    }

    int linkMode = get_link_mode();
    // A negative result is stored as it is and the start goes on without that terminal.
    set_ptmfs_fd(open_ptms(PTY_CMD_LINK));
    set_carplay_ptmfs_fd(open_ptms(linkMode == 2 ? PTY_BRIDGE_LINK : PTY_RF_LINK));

    if (shared_state_page_create() != 0) {
        DLOGE("%s error: mmap error", "main");
    } else {
        for (int i = 0; i < SHARED_STATE_SIZE; i++)
            shared_state_page[i].store(0, std::memory_order_relaxed);
    }
    // Has to follow the zeroing above, which would otherwise wipe the mode.
    set_reboot(RUN_MODE_CLEAN);
    if (shared_state_page)
        shared_state_page[SHARED_RESERVED].store(0, std::memory_order_relaxed);
    set_btdebug(0);

    prepare_data_folder();

    sleep(SUPERVISOR_START_DELAY_S);
    DLOGD("%s sleep %d s", "main", SUPERVISOR_START_DELAY_S);

    struct stat st;
    if (stat(hu_path(DEBUG_DIR).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        dovra_debug_enable();
    else
        DLOGD("##############CHECK DUMPFILE EMPTY##############");

    // Taken before the fork, so the child can compare it with its own parent pid.
    pid_t self = getpid();
    signal(SIGTERM, on_stop_signal);
    signal(SIGINT, on_stop_signal);
    for (;;) {
        uint64_t started = now_ms();
        pid_t pid = fork();
        if (pid < 0) {
            // Out of processes or memory: retried after the same pause, so
            // that the failure cannot spin.
            sleep_ms(SERVICE_RESTART_PAUSE_MS);
            continue;
        }
        if (pid == 0) {
            // The child inherits the handlers across fork and goes back to the default action
            // before the service starts.
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            run_service(args, self);
        }
        s_servicePid.store(pid, std::memory_order_relaxed);
        // Other children may be reaped here too, and an interrupted wait goes round again. The
        // loop ends on the service's own pid, or when no child is left.
        for (;;) {
            int status;
            pid_t w = waitpid(-1, &status, 0);
            if (w == pid || (w < 0 && errno == ECHILD))
                break;
        }
        // Cleared after the reap, because the system may give the pid to another process that the
        // stop handler must not kill.
        s_servicePid.store(0, std::memory_order_relaxed);
        DLOGD("%s dovra_main exit,restarting\n", "main");
        // A clean mode becomes a restart for the next child; another mode found in the page is
        // kept.
        if (!shared_state_page || get_reboot() == RUN_MODE_CLEAN)
            set_reboot(RUN_MODE_RESTART);
        // A child that lived 300 ms is followed by a 1000 ms pause; one that lived 1000 ms or more
        // is replaced at once.
        if (now_ms() - started < SERVICE_SHORT_LIFE_MS)
            sleep_ms(SERVICE_RESTART_PAUSE_MS);
    }
}
