/*
 * Text written to a pty slave goes to the service's command channel in the same process, and
 * replies are read back from that slave. Side effects are gathered apart from the replies:
 * connection-manager messages in s_cm, log texts in s_logs, each list under its own mutex, and
 * waits through app_record. start() must run before the other calls, because it creates the root
 * and opens both slaves. A test then calls reset(), writes a command, reads the reply and checks
 * what was gathered.
 */
#include "pty_harness.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "app_double.h"
#include "apps/hfp_app.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"

static std::mutex s_logLock;
static std::vector<std::string> s_logs;
static std::mutex s_cmLock;
static std::vector<CmRecord> s_cm;

static void log_hook(int prio, const char *tag, const char *text)
{
    // The command channel's readers may log while a test is searching, so the list is locked.
    // Priority and tag are dropped, which means logged() can match message text only.
    std::lock_guard<std::mutex> l(s_logLock);
    s_logs.emplace_back(text);
}

static void record_sleep(unsigned seconds)
{
    // A handler that asks for a 3 second wait returns at once and leaves "sleep(3)" among the
    // application records, in order with the other entries.
    app_record("sleep(" + std::to_string(seconds) + ")");
}

static void cm_task(void **)
{
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(cmQueue, &cls, &p))
        return;
    // The record is copied out before pfree releases the message. Bytes 0-1 are the type, 2-3 the
    // queue id in host byte order, then b0 and b1, so a CM_PRIM message needs at least six bytes.
    // Other classes are freed unrecorded.
    if (cls == CM_PRIM && p) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        CmRecord r{};
        memcpy(&r.type, b, 2);
        memcpy(&r.queueId, b + 2, 2);
        r.b0 = b[4];
        r.b1 = b[5];
        std::lock_guard<std::mutex> l(s_cmLock);
        s_cm.push_back(r);
    }
    pfree(p);
}

static void drop_task(void **)
{
    void *p = nullptr;
    if (sched_take_message(pbapAppQueue, nullptr, &p))
        pfree(p);
}

static void test_tasks(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, cm_task, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, drop_task, instance);
}

static int open_raw(const std::string &path)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Because of O_NONBLOCK,
    // the helpers below wait with poll() rather than in read() or write().
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        // Raw mode stops the line discipline from echoing input or translating CR and LF, so tests
        // see the exact bytes.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

PtyHarness &PtyHarness::get()
{
    // Built on the first call and destroyed in reverse order of construction, so the log list
    // above outlives it when that call comes after start-up.
    static PtyHarness h;
    return h;
}

PtyHarness::~PtyHarness()
{
    if (started_)
        cmd_channel_stop();
}

void PtyHarness::start()
{
    if (started_)
        return;
    started_ = true;
    root_ = std::make_unique<TestRoot>();
    hu_mkdirs(root_->at("/dev"));
    hu_mkdirs(root_->at("/data/hux"));
    shared_state_page_create();
    dovra_config_init();
    g_bBtInitFlag = 1;
    set_ptmfs_fd(cmd_channel_open_pty("/dev/hux"));
    set_carplay_ptmfs_fd(cmd_channel_open_pty("/dev/rf_serial"));
    // The task table has to be in place before init_sched, and the sleep and log hooks before the
    // command channel starts, so that no command runs without them.
    sched_set_task_table(test_tasks);
    init_sched(0);
    handlers_set_sleep(record_sleep);
    plat_log_set_hook(log_hook);
    cmdSlave_ = open_raw(root_->at("/dev/hux"));
    carplaySlave_ = open_raw(root_->at("/dev/rf_serial"));
    dovra_command_start();
    // The first command of a process runs the factory-test check; let it pass here.
    writeCmd("AT#DT\r");
    // Reading the reply here keeps it out of the first test's output.
    readCmdUntil("\r\nOK\r\n");
}

void PtyHarness::reset()
{
    app_double_reset();
    handlers_state_reset();
    ind_state_reset();
    g_bBtInitFlag = 1;
    g_phonetype = 0;
    g_sppUser = 2;
    cmd_set_link_mode(LINK_MODE_DEFAULT);
    set_reboot(RUN_MODE_CLEAN);
    // The file goes before the configuration is initialised again, so settings saved by the
    // previous test are not loaded.
    unlink(root_->at("/data/hux/bt_conf.ini").c_str());
    dovra_config_init();
    deviceAddrZero(&g_localAddr);
    clear_cur_addr();
    g_micGainLevel = 1;
    g_spkGainLevel = 1;
    g_micGainFactor = 1.0f;
    drainCmd(0);
    drainCarplay(0);
    // The result is discarded on purpose: this empties s_cm of messages left by the previous test.
    // Logs are cleared last so that lines written by these steps go too.
    deliverCm();
    std::lock_guard<std::mutex> l(s_logLock);
    s_logs.clear();
}

static void write_all(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        // A full pty buffer gives EAGAIN; the loop then waits up to 100 ms for room and tries
        // again from the same offset. Any other error drops the rest silently.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 100);
    }
}

void PtyHarness::writeCmd(const std::string &bytes)
{
    write_all(cmdSlave_, bytes);
}

void PtyHarness::writeCarplay(const std::string &bytes)
{
    write_all(carplaySlave_, bytes);
}

static std::string read_until(int fd, const std::string &suffix, int timeoutMs)
{
    std::string got;
    char buf[4096];
    while (true) {
        if (got.size() >= suffix.size() && got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0)
            return got;
        struct pollfd p = {fd, POLLIN, 0};
        // The timeout starts anew for each wait, so it limits the silence between chunks and not
        // the whole read.
        if (poll(&p, 1, timeoutMs) <= 0)
            return got;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, (size_t)n);
    }
}

static std::string drain(int fd, int firstMs)
{
    std::string got;
    char buf[4096];
    int wait = firstMs;
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0)
            return got;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return got;
        got.append(buf, (size_t)n);
        // After the first chunk, a gap of 10 ms counts as the end of the output.
        wait = 10;
    }
}

std::string PtyHarness::readCmdUntil(const std::string &suffix, int timeoutMs)
{
    return read_until(cmdSlave_, suffix, timeoutMs);
}

std::string PtyHarness::drainCarplay(int firstMs)
{
    return drain(carplaySlave_, firstMs);
}

std::string PtyHarness::drainCmd(int firstMs)
{
    return drain(cmdSlave_, firstMs);
}

std::vector<CmRecord> PtyHarness::deliverCm()
{
    // Runs before s_cmLock is taken, since cm_task locks the same mutex.
    sched_run_until_idle(20);
    std::lock_guard<std::mutex> l(s_cmLock);
    std::vector<CmRecord> out;
    out.swap(s_cm);
    return out;
}

bool PtyHarness::logged(const std::string &needle)
{
    std::lock_guard<std::mutex> l(s_logLock);
    for (const std::string &s : s_logs)
        if (s.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string framed(const std::string &texts)
{
    std::string out;
    size_t start = 0;
    if (texts.empty())
        return out;
    while (true) {
        size_t bar = texts.find('|', start);
        // "A|B" becomes CR LF A CR LF CR LF B CR LF. A trailing bar adds a frame with empty text.
        out += "\r\n" + texts.substr(start, bar == std::string::npos ? std::string::npos : bar - start) + "\r\n";
        if (bar == std::string::npos)
            return out;
        start = bar + 1;
    }
}

std::string visible(const std::string &bytes)
{
    std::string out;
    char b[8];
    // The unsigned type makes bytes from 0x80 up compare as large values, so 0xE9 prints as \xE9.
    for (unsigned char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else
            out += (char)c;
    }
    return out;
}

void write_pair_list(int count)
{
    static const char *const ADDRS[] = {"001122334455", "00AABBCCDDEE"};
    static const char *const NAMES[] = {"Phone A", "Phone B"};
    for (int i = 0; i < count && i < 2; i++)
        write_name_addr_to_index(i, ADDRS[i], NAMES[i]);
    // The total is stored as passed, while at most two entries are written; a count of 0 sets only
    // the total.
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", count);
}
