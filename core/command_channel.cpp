// Readers of the command pseudo-terminal and of the bridge socket, line
// building and the dispatch of "AT#" lines through the command table.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "core/command_channel.h"
#include "core/command_channel_deps.h"
#include "core/config_store.h"
#include "core/dovra_log.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/text_utils.h"
#include "platform/hu_root.h"

std::atomic<uint8_t> g_sppUser{2};
std::atomic<uint8_t> g_cmdReaderRun{0};
// Seconds command_reader has spent waiting for g_bBtInitFlag; it is not reset between commands, so
// CMD_READY_WAIT_MAX limits the total.
int g_cmdReadyWait = 0;
std::atomic<uint8_t> g_firstCmdDone{0};
CmdLineBuf g_cmdLine;

const char *g_atCmdCodes[AT_CMD_COUNT];
const char *g_indTemplates[IND_COUNT];

namespace {

constexpr useconds_t CMD_IDLE_SLEEP_US = 500;
constexpr useconds_t SPP_IDLE_SLEEP_US = 10 * 1000;
constexpr useconds_t ZJ_NO_CLIENT_SLEEP_US = 100 * 1000;
constexpr useconds_t ZJ_IDLE_SLEEP_US = 3 * 1000;
constexpr const char *TEST_NAME_MARKER = "rozivi";

// Stand-ins for table entries without text: empty codes never match.
char s_emptyCodes[AT_CMD_COUNT][AT_EMPTY_ENTRY_SIZE];
char s_emptyTemplates[IND_COUNT][AT_EMPTY_ENTRY_SIZE];

// Negative means not read yet; cmd_link_mode then asks get_link_mode and keeps the answer.
int s_linkMode = -1;

// Filled from the front; s_readerCount counts only threads really created, so cmd_channel_stop
// joins no unused slot. The third is needed in bridge mode only.
pthread_t s_readerThreads[3];
int s_readerCount = 0;

int own_tid()
{
    return (int)syscall(SYS_gettid);
}

} // namespace

int cmd_link_mode()
{
    if (s_linkMode < 0)
        s_linkMode = get_link_mode();
    return s_linkMode;
}

void cmd_set_link_mode(int mode)
{
    s_linkMode = mode;
}

// Fills both lookup arrays so that no entry is null, which lets the dispatcher compare codes
// without a check. The arrays point at the text of the source tables instead of copying it.
void init_at_tables()
{
    for (int i = 0; i < AT_CMD_COUNT; i++) {
        const char *code = at_cmd_table[i].code;
        if (code && code[0]) {
            g_atCmdCodes[i] = code;
        } else {
            memset(s_emptyCodes[i], 0, AT_EMPTY_ENTRY_SIZE);
            g_atCmdCodes[i] = s_emptyCodes[i];
        }
    }
    for (int i = 0; i < IND_COUNT; i++) {
        const char *t = ind_table[i];
        if (t && t[0]) {
            g_indTemplates[i] = t;
        } else {
            memset(s_emptyTemplates[i], 0, AT_EMPTY_ENTRY_SIZE);
            g_indTemplates[i] = s_emptyTemplates[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Pseudo-terminal creation.

int cmd_channel_open_pty(const char *linkPath)
{
    // On success the caller gets this master end and owns it; on failure it is closed and -1 or -3
    // returned. O_NONBLOCK makes a read without data return at once instead of holding up its
    // thread.
    int fd = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        DLOGE("%s error: open /dev/ptmx error \n", __func__);
        return -1;
    }
    DLOGE("%s error: open /dev/ptmx succeed O_NONBLOCK", __func__);
    char slave[128];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, slave, sizeof slave) != 0) {
        DLOGE("%s error: unlock slave error\n", __func__);
        close(fd);
        return -1;
    }
    // Raw slave: without it the line discipline echoes every indication
    // back to the reader as a command, and turns CR into LF and LF into CR LF.
    int sfd = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sfd >= 0) {
        termios tio{};
        if (tcgetattr(sfd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(sfd, TCSANOW, &tio);
        }
    }
    std::string link = hu_path(linkPath);
    // symlink fails when the name already exists, so a link left from an earlier run must go
    // first.
    unlink(link.c_str());
    if (chmod(slave, 0666) != 0)
        DLOGE("%s error: chmod 0666 slave error\n", __func__);
    size_t slash = link.rfind('/');
    if (slash != std::string::npos && slash > 0)
        hu_mkdirs(link.substr(0, slash));
    if (symlink(slave, link.c_str()) != 0) {
        DLOGE("%s error: link %s to %s error", __func__, link.c_str(), slave);
        if (sfd >= 0)
            close(sfd);
        close(fd);
        return -3;
    }
    DLOGD("%s link %s to %s succeed\n", __func__, link.c_str(), slave);
    // The settings stay with the pseudo-terminal for every later opener.
    if (sfd >= 0)
        close(sfd);
    return fd;
}

// ---------------------------------------------------------------------------
// Line building.

void cmd_line_log_form(const char *line, char *out, size_t outSize)
{
    if (!out || outSize == 0)
        return;
    out[0] = 0;
    if (!line)
        return;
    // Codes whose argument carries the pairing PIN: "MN" (PIN) and "DB"
    // (address, then PIN).
    size_t keep = strlen(line);
    // "AT#MN1234" is shown as "AT#MN***"; for "AT#DB" the address stays readable and only what
    // follows it is hidden. A line with nothing to hide that fits the output keeps its full length
    // and gets no stars.
    if (strncmp(line, "AT#MN", 5) == 0 && keep > 5)
        keep = 5;
    else if (strncmp(line, "AT#DB", 5) == 0 && keep > 5 + BD_ADDR_TEXT_LEN)
        keep = 5 + BD_ADDR_TEXT_LEN;
    if (keep >= outSize)
        keep = outSize - 1;
    memcpy(out, line, keep);
    out[keep] = 0;
    if (keep < strlen(line) && keep + 3 < outSize)
        strcat(out, "***");
}

// Collects bytes into lines and hands each to dispatch. A partial line stays in lb between calls,
// so every byte source needs a buffer of its own. dispatch gets a pointer into that buffer, which
// is reused after it returns.
void cmd_line_feed(CmdLineBuf *lb, const uint8_t *bytes, size_t n, CmdLineFn dispatch, const char *logFmt)
{
    if (!lb || !bytes)
        return;
    if (lb->len < 0 || lb->len > CMD_LINE_MAX)
        lb->len = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = bytes[i];
        if (lb->len >= CMD_LINE_MAX) {
            // Over-long: the line and this byte are dropped.
            lb->len = 0;
            continue;
        }
        if (b != '\r' && b != '\n') {
            lb->buf[lb->len++] = (char)b;
            continue;
        }
        // Either CR or LF ends a line, so the LF of a CR LF pair meets an empty buffer and is
        // skipped.
        if (lb->len == 0)
            continue;
        lb->buf[lb->len] = 0;
        if (logFmt) {
            char shown[CMD_LINE_BUF + 4];
            cmd_line_log_form(lb->buf, shown, sizeof shown);
            DLOGE(logFmt, shown);
        }
        if (dispatch)
            dispatch(lb->buf);
        lb->len = 0;
    }
}

// ---------------------------------------------------------------------------
// Dispatch.

void on_at_command(char *line)
{
    if (!line)
        return;
    if (!g_atCmdCodes[AT_IDX_PREFIX])
        init_at_tables();
    const char *rest = match_prefix(line, g_atCmdCodes[AT_IDX_PREFIX]);
    if (!rest) {
        DLOGE("%s error: %-6s : Unsupported Command\n", "on_at_command", line);
        return;
    }
    // Until the flag is set only the reset and discovery codes pass; every other command is logged
    // and dropped, not queued.
    if (!g_bBtInitFlag.load(std::memory_order_acquire) && !match_prefix(rest, g_atCmdCodes[AT_IDX_RESET]) &&
        !match_prefix(rest, g_atCmdCodes[AT_IDX_DISCOVERY])) {
        DLOGE("%s error: g_bBtInitFlag == FALSE", __func__);
        return;
    }
    int found = -1;
    const char *arg = nullptr;
    // The first matching entry wins, and arg is the rest that match_prefix returns for it. Where
    // one code begins another, the longer one must stand earlier in at_cmd_table.
    for (int i = 1; i < AT_CMD_COUNT; i++) {
        arg = match_prefix(rest, g_atCmdCodes[i]);
        if (arg) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        DLOGE("%s error: The CMD Is Not Find (%-6s)", __func__, line);
        return;
    }
    // Two readers may dispatch at once: only the one that sets the flag goes on.
    if (!g_firstCmdDone.exchange(1, std::memory_order_relaxed)) {
        // The exchange above spends the flag on the first recognised command, whether or not the
        // mode and the name then let entry_test run.
        if (get_reboot() == RUN_MODE_CLEAN) {
            const char *name = pbap_getLocalName();
            if (name && strstr(name, TEST_NAME_MARKER))
                DLOGD("##############CUR DOVRA_TEST_BTNAME STEP ENTRYTEST##############");
            else if (name)
                entry_test();
        }
    }
    AtCmdHandler h = at_cmd_table[found].handler;
    if (h)
        h(arg);
    else
        DLOGD("%s %s", __func__, g_atCmdCodes[found]);
}

// ---------------------------------------------------------------------------
// Threads.

void *command_reader(void *fdArg)
{
    int fd = (int)(intptr_t)fdArg;
    set_thread_name("command_reader");
    set_thread_name("dovra command_reader");
    DLOGD("%s tid=%d\n", __func__, own_tid());
    uint8_t buf[CMD_READ_CHUNK];
    while (g_cmdReaderRun.load(std::memory_order_relaxed)) {
        ssize_t n = read(fd, buf, sizeof buf);
        // No data on a non-blocking descriptor, end of file and errors are treated alike: sleep
        // briefly and try again, so the reader survives a client closing.
        if (n <= 0) {
            usleep(CMD_IDLE_SLEEP_US);
            continue;
        }
        // Bytes already read wait here, up to CMD_READY_WAIT_MAX seconds in total. After that
        // lines go on regardless, and on_at_command drops those not allowed yet.
        while (!g_bBtInitFlag.load(std::memory_order_acquire) && g_cmdReadyWait < CMD_READY_WAIT_MAX) {
            sleep(1);
            g_cmdReadyWait++;
        }
        cmd_line_feed(&g_cmdLine, buf, (size_t)n, on_at_command, "----CMD: [%s]----");
    }
    return nullptr;
}

void *spp_reader(void *)
{
    set_thread_name("spp_reader");
    // Kept apart from g_cmdLine, because both readers may hold a partial line at the same time.
    static CmdLineBuf s_sppLine;
    uint8_t buf[SPP_READ_CHUNK];
    while (g_cmdReaderRun.load(std::memory_order_relaxed)) {
        // Asked anew in each round, so a descriptor opened or replaced later is picked up without
        // restarting the thread.
        int fd = get_carplay_ptmfs_fd();
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        if (n <= 0) {
            usleep(SPP_IDLE_SLEEP_US);
            continue;
        }
        cmd_line_feed(&s_sppLine, buf, (size_t)n, on_at_carplay_command, "----CARPLAY CMD: [%s]----");
    }
    return nullptr;
}

void *zj_serial_socket_reader(void *)
{
    uint8_t buf[ZJ_READ_CHUNK];
    while (g_cmdReaderRun.load(std::memory_order_relaxed)) {
        // Negative leads to the long sleep, zero to the short one, and data is passed on raw,
        // without line building.
        int n = cmd_zj_read(buf, (int)sizeof buf);
        if (n < 0) {
            usleep(ZJ_NO_CLIENT_SLEEP_US);
            continue;
        }
        if (n == 0) {
            usleep(ZJ_IDLE_SLEEP_US);
            continue;
        }
        DLOGD("%s dodaz5 send %d count", __func__, n);
        send_lastspp_data(n, buf);
    }
    return nullptr;
}

int dovra_command_start()
{
    // Must come before the threads start: a reader that finds the flag at 0 returns at once.
    g_cmdReaderRun.store(1, std::memory_order_relaxed);
    init_at_tables();
    int fd = get_ptmfs_fd();
    if (fd < 0) {
        DLOGE("%s error: get_ptmfs_fd return %d,enforce_process()\n", __func__, fd);
        DLOGD("%s ExitProcess", __func__);
        exit(0);
    }
    s_readerCount = 0;
    // fd travels in the pointer argument itself, so nothing on this stack has to outlive the call.
    if (pthread_create(&s_readerThreads[s_readerCount], nullptr, command_reader, (void *)(intptr_t)fd) != 0) {
        DLOGE("%s error: create command thread error\n", __func__);
        return -2;
    }
    s_readerCount++;
    // A failure from here on leaves the readers already started running; cmd_channel_stop ends and
    // joins them.
    if (pthread_create(&s_readerThreads[s_readerCount], nullptr, spp_reader, nullptr) != 0) {
        DLOGE("%s error: create spp thread error\n", __func__);
        return -2;
    }
    s_readerCount++;
    if (cmd_link_mode() == LINK_MODE_BRIDGE) {
        if (pthread_create(&s_readerThreads[s_readerCount], nullptr, zj_serial_socket_reader, nullptr) != 0) {
            DLOGE("%s error: create zj_serial_socket thread error\n", __func__);
            return -2;
        }
        s_readerCount++;
    }
    return 0;
}

void cmd_channel_stop()
{
    g_cmdReaderRun.store(0, std::memory_order_relaxed);
    // Each join waits until its reader has finished its current sleep or handler, so this must not
    // be called from a reader thread.
    for (int i = 0; i < s_readerCount; i++)
        pthread_join(s_readerThreads[i], nullptr);
    s_readerCount = 0;
}
