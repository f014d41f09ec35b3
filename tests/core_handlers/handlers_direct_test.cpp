// Handlers called straight through the dispatcher, without reader threads:
// the ones that end the service (checked in a forked child), the contact
// photo clean-up, and the voice-dial guard on a test clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "app_double.h"
#include "apps/pbap_app.h"
#include "core/command_channel.h"
#include "core/command_handlers.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "platform/hu_root.h"
#include "test_root.h"

namespace fs = std::filesystem;

namespace {

// Drives command handlers directly on the test's own thread, with the application double recording
// their calls and a log hook collecting their messages. Lines go through run() into the
// dispatcher; answers come back on the slave end of a pseudo-terminal, and time moves only when a
// test advances g_testNow and runs the scheduler. Handlers that end the process run in a forked
// child, so their effects are checked through what outlives it: files, terminal bytes and the run
// mode. Set-up resets the double, the handler state and the log, so each test starts from the same
// point.
uint32_t g_testNow = 1000;
uint32_t test_clock() { return g_testNow; }

// Takes one message and frees it, since whoever takes a message owns it. Requests the handlers
// post to cmQueue end here and no reply is sent.
void drop_cm(void **)
{
    void *p = nullptr;
    if (sched_take_message(cmQueue, nullptr, &p))
        pfree(p);
}
void idle_task(void **) {}
void test_tasks(uint16_t instance)
{
    sched_register_task(&cmQueue, nullptr, nullptr, drop_cm, instance);
    sched_register_task(&pbapAppQueue, nullptr, nullptr, idle_task, instance);
}

// Grows with each log call through log_hook. It is cleared in SetUp and between the cases of a
// table, so a message from an earlier case cannot satisfy a later check.
std::vector<std::string> g_logs;
void log_hook(int, const char *, const char *text) { g_logs.emplace_back(text); }
// Looks for a part of a message, so an expected text may leave out a variable ending.
bool logged(const std::string &s)
{
    for (const std::string &l : g_logs)
        if (l.find(s) != std::string::npos)
            return true;
    return false;
}

// Replaces the handlers' waits. The tests lose no time, and the wait appears in the same log as
// the application calls, which makes its place in the order checkable, as in
// "sleep(1);pbap_start(1)".
void record_sleep(unsigned seconds) { app_record("sleep(" + std::to_string(seconds) + ")"); }

class HandlersDirect : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Keeps the process-wide set-up from running twice when the suite is repeated in one
        // process.
        static bool once = false;
        if (once)
            return;
        once = true;
        shared_state_page_create();
        init_at_tables();
        sched_set_clock(test_clock);
        sched_set_task_table(test_tasks);
        init_sched(0);
        handlers_set_sleep(record_sleep);
        plat_log_set_hook(log_hook);
    }

    void SetUp() override
    {
        hu_mkdirs(root.at("/dev"));
        hu_mkdirs(root.at("/data/hux"));
        int master = cmd_channel_open_pty("/dev/hux");
        ASSERT_GE(master, 0);
        set_ptmfs_fd(master);
        slave = open(root.at("/dev/hux").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        struct termios t;
        tcgetattr(slave, &t);
        // Raw mode keeps the terminal from changing CR and LF or echoing, so readSlave returns
        // exactly the bytes the handler wrote.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        dovra_config_init();
        app_double_reset();
        // Voice-dial flags and similar state are globals that outlive a test; without this reset a
        // request left by one test would change the next.
        handlers_state_reset();
        ind_state_reset();
        g_bBtInitFlag = 1;
        set_reboot(RUN_MODE_RESTART);
        g_logs.clear();
    }

    void TearDown() override
    {
        close(slave);
        close(get_ptmfs_fd());
        set_ptmfs_fd(-1);
    }

    // What the handler (or its forked child) wrote on the command pty.
    std::string readSlave()
    {
        std::string got;
        char buf[4096];
        struct pollfd p = {slave, POLLIN, 0};
        // Stops after 50 ms of silence, so a check for no answer waits that long.
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(slave, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    void touch(const std::string &fixed)
    {
        std::ofstream(root.at(fixed)) << "x";
    }
    bool exists(const std::string &fixed)
    {
        struct stat st;
        // lstat looks at the link itself. With stat, a link would count as present or missing
        // according to its target.
        return lstat(root.at(fixed).c_str(), &st) == 0;
    }

    static void run(const char *line)
    {
        // The dispatcher takes a writable buffer, so the literal is copied first. The line is
        // passed without its CR.
        std::string l(line);
        on_at_command(l.data());
    }

    TestRoot root;
    int slave = -1;
};

TEST_F(HandlersDirect, PlainResetEndsTheServiceForACleanStart)
{
    // EXPECT_EXIT runs the line in a child process. Ordinary globals changed there are lost to
    // this process, so the run mode read next must lie in memory that both share.
    EXPECT_EXIT(run("AT#DZ1"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(get_reboot(), RUN_MODE_CLEAN);
    EXPECT_EQ(readSlave(), "");
}

TEST_F(HandlersDirect, FactoryResetForgetsSettingsAndBondsThenEnds)
{
    // Both files are created first, so their absence afterwards is the work of the handler.
    touch("/data/hux/bt_conf.ini");
    touch("/data/hux/sc_db.db");
    EXPECT_EXIT(run("AT#DZ"), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(exists("/data/hux/bt_conf.ini"));
    EXPECT_FALSE(exists("/data/hux/sc_db.db"));
    EXPECT_EQ(get_reboot(), RUN_MODE_NO_AUTOCONNECT);
    EXPECT_EQ(readSlave(), "");
}

TEST_F(HandlersDirect, FactoryResetKeepsBluetoothOffAndTestModes)
{
    for (int mode : {RUN_MODE_BT_OFF, RUN_MODE_TEST}) {
        set_reboot(mode);
        EXPECT_EXIT(run("AT#DZ"), ::testing::ExitedWithCode(0), "");
        // These two modes survive the factory reset, while the restart mode set in SetUp turns
        // into RUN_MODE_NO_AUTOCONNECT in the test above.
        EXPECT_EQ(get_reboot(), mode);
    }
}

TEST_F(HandlersDirect, ServiceCodeDialAnswersThenEnds)
{
    EXPECT_EXIT(run("AT#DW##580"), ::testing::ExitedWithCode(0), "");
    // The child inherits the descriptor of the terminal, so its answer can still be read here
    // after it has ended.
    EXPECT_EQ(readSlave(), "\r\nOK\r\n");
}

TEST_F(HandlersDirect, ProfileSwitchesAreStoredThenTheServiceEnds)
{
    EXPECT_EXIT(run("AT#SZ1101000000"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(readSlave(), "\r\nSX1101000000\r\n");
    // The child changed the file and its own copy of the settings. This process has to load the
    // file again to see them.
    dovra_config_init();
    // The five values, in the order asked for, are 1, 1, 0, 1, 0, like the first five digits of
    // the line.
    EXPECT_EQ(get_profile_enabled(PROFILE_HF), 1);
    EXPECT_EQ(get_profile_enabled(PROFILE_A2DP), 1);
    EXPECT_EQ(get_profile_enabled(PROFILE_SPP), 0);
    EXPECT_EQ(get_profile_enabled(PROFILE_HID), 1);
    EXPECT_EQ(get_profile_enabled(PROFILE_PAN), 0);
}

TEST_F(HandlersDirect, ProfileSwitchesOfTheWrongFormAreRefused)
{
    // Called without a child on purpose: were one of these lines accepted, the whole test process
    // would end.
    run("AT#SZ110100000");   // nine characters
    run("AT#SZ11x1000000");  // not digits
    EXPECT_EQ(readSlave(), "");
    EXPECT_TRUE(logged("ON_SET_PROFILE_ENABLED error: 110100000"));
}

TEST_F(HandlersDirect, SearchWithTestNameEntersTestMode)
{
    g_appRet.localName = "rozivi-01";
    // Test mode takes both the local name and a successful entry_test; the next test keeps the
    // name, lets entry_test answer 0 and gets an ordinary search.
    g_appRet.entryTest = 1;
    EXPECT_EXIT(run("AT#PR"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(get_reboot(), RUN_MODE_TEST);
    EXPECT_EQ(readSlave(), "\r\nQC\r\n");
}

TEST_F(HandlersDirect, SearchWithTestNameButNoTestFileSearches)
{
    g_appRet.localName = "rozivi-01";
    g_appRet.entryTest = 0;
    run("AT#PR");
    EXPECT_EQ(readSlave(), "\r\nOK\r\n");
    EXPECT_EQ(app_calls_joined(), "entry_test;searchStart");
}

TEST_F(HandlersDirect, ContactPhotosAreRemovedWithoutAShell)
{
    // The names mark the limits of the clean-up: a space must not split a name, the ending is
    // matched with its case, and hidden files and directories stay.
    touch("/data/hux/0123.JPEG");
    touch("/data/hux/Anna Maria.JPEG");
    touch("/data/hux/keep.jpeg");
    touch("/data/hux/keep.txt");
    touch("/data/hux/.hidden.JPEG");
    touch("/data/hux/bt_conf.ini");
    fs::create_directory(root.at("/data/hux/album.JPEG"));
    touch("/data/outside.JPEG");
    // The link has a matching name and points outside the directory. The link must go and its
    // target must stay.
    fs::create_symlink(root.at("/data/outside.JPEG"), root.at("/data/hux/link.JPEG"));
    run("AT#PN1");
    EXPECT_FALSE(exists("/data/hux/0123.JPEG"));
    EXPECT_FALSE(exists("/data/hux/Anna Maria.JPEG"));
    EXPECT_FALSE(exists("/data/hux/link.JPEG"));
    EXPECT_TRUE(exists("/data/outside.JPEG"));
    EXPECT_TRUE(exists("/data/hux/keep.jpeg"));
    EXPECT_TRUE(exists("/data/hux/keep.txt"));
    EXPECT_TRUE(exists("/data/hux/.hidden.JPEG"));
    EXPECT_TRUE(exists("/data/hux/bt_conf.ini"));
    EXPECT_TRUE(exists("/data/hux/album.JPEG"));
    EXPECT_EQ(photoFlag, 1);
    EXPECT_EQ(app_calls_joined(), "sleep(1);pbap_start(1)");
}

TEST_F(HandlersDirect, VoiceDialGuardClearsAnUnconfirmedRequest)
{
    run("AT#DI");
    EXPECT_EQ(g_voiceDialRequested, 1);
    EXPECT_NE(g_voiceDialTimerId, 0u);
    // One microsecond short of the guard time the request must still stand; the next single step
    // makes the timer due. This pins the limit exactly, without any real waiting.
    g_testNow += VOICE_DIAL_GUARD_US - 1;
    sched_run_until_idle(5);
    EXPECT_EQ(g_voiceDialRequested, 1);
    g_testNow += 1;
    sched_run_until_idle(5);
    EXPECT_EQ(g_voiceDialRequested, 0);
    EXPECT_EQ(g_voiceDialTimerId, 0u);
    EXPECT_TRUE(logged("because voice dial error, so reset flag"));
}

TEST_F(HandlersDirect, VoiceDialGuardKeepsAConfirmedRequest)
{
    run("AT#DI");
    // Stands for the confirmation. The timer still fires and clears its id, but it leaves the
    // request alone.
    g_voiceDialActive = 1;
    g_testNow += VOICE_DIAL_GUARD_US;
    sched_run_until_idle(5);
    EXPECT_EQ(g_voiceDialRequested, 1);
    EXPECT_EQ(g_voiceDialTimerId, 0u);
}

TEST_F(HandlersDirect, CancelVoiceDialCancelsTheGuard)
{
    // Compared as a difference, since other timers may already be pending in the shared scheduler.
    size_t before = sched_pending_timers();
    run("AT#DI");
    EXPECT_EQ(sched_pending_timers(), before + 1);
    run("AT#DJ");
    EXPECT_EQ(sched_pending_timers(), before);
    EXPECT_EQ(g_voiceDialTimerId, 0u);
    // The double backslash is meant: the call log shows the CR as the two characters \r.
    EXPECT_EQ(app_calls_joined(), "at_send_cmd(AT+BVRA=1\\r);at_send_cmd(AT+BVRA=0\\r)");
}

TEST_F(HandlersDirect, EntriesWithoutCodeAnswerError)
{
    // These entries have no code a line could match, so their handlers are called through the
    // table. The assertions also catch a change of the table that moves the fixed indexes.
    ASSERT_EQ(at_cmd_table[43].code, nullptr);
    ASSERT_EQ(at_cmd_table[44].code, nullptr);
    at_cmd_table[43].handler("");
    at_cmd_table[44].handler("");
    EXPECT_EQ(readSlave(), "\r\nER\r\n\r\nER\r\n");
}

// Calls the entries by index because a line with their code reaches an earlier entry instead. The
// answers follow the order of the calls, so entry 86 gives the ER. A new table row in front of
// them shifts these numbers.
TEST_F(HandlersDirect, ShadowedEntriesKeepTheirBehaviour)
{
    at_cmd_table[3].handler("");     // pair mode off
    at_cmd_table[38].handler("");    // last A2DP device
    at_cmd_table[80].handler("");
    at_cmd_table[86].handler("");
    at_cmd_table[88].handler("");
    EXPECT_EQ(readSlave(), "\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n\r\nER\r\n\r\nOK\r\n");
    EXPECT_EQ(app_calls_joined(), "a2dp_Connect_Last;pbap_download_stop");
}

} // namespace

namespace {

struct LogCase {
    const char *line;
    // Only a part of the expected message, matched by logged().
    const char *log;
};

// Commands count devices from 1 while the log shows the index from 0: AT#SC3 is reported as
// index:2. AT#MI without a number is not in this list; AT#MI1 fails here because no device is
// paired.
const LogCase LOG_CASES[] = {
    {"AT#DX", "ON_DTMF error: GET DTMF EMPTY"},
    {"AT#SC3", "ON_CONNECT_HFP error: get addr by index:2"},
    {"AT#MI1", "ON_CONNECT_A2DP error: get addr by index:0"},
    {"AT#DB0011", "ON_START_PAIR error: START_PAIR addr:0011 error"},
    {"AT#MS9", "ON_VOLUME_UP error: cur spk set error, becuse 9 unknown"},
    {"AT#MS", "ON_VOLUME_UP error: cur spk set error, becuse NULL"},
    {"AT#MZ", "ON_VOLUME_DOWN error: cur mic set error, becuse NULL"},
    {"AT#MZ4", "ON_VOLUME_DOWN error: cur mic set error, becuse 4 unknown"},
    {"AT#YG", "ON_MSG_GET error: strlen(data)==0"},
    {"AT#VG010", "ON_SPP_SEND_DATA error: cur strlen(3), so return"},
    {"AT#VG0g", "ON_SPP_SEND_DATA error: spp data :invalid data"},
    {"AT#SD7", "ON_SPP_DISCONNECT error: spp data :invalid index 7"},
    {"AT#SD12", "ON_SPP_DISCONNECT error: spp data :invalid index 12"},
    {"AT#PX", "ON_READ_ALL_PHONEBOOK error: g_phonebookStatus 0"},
    {"AT#SH", "ON_DISCONNECT_HFP error: "},
    {"AT#SZ123", "ON_SET_PROFILE_ENABLED error: 123"},
    {"AT#DV0A0B0C0D0E0F", "ON_DELETE_PAIR_LIST error: addr:0A0B0C0D0E0F not paired"},
    {"AT#DW555", "ON_DIAL number: [555]"},
    {"AT#DW*##*40", "ON_DIAL g_dovra_aecdelay = 40"},
};

TEST_F(HandlersDirect, ErrorLinesNameTheHandler)
{
    for (const LogCase &c : LOG_CASES) {
        g_logs.clear();
        run(c.line);
        EXPECT_TRUE(logged(c.log)) << c.line;
    }
}

// Pair-list entries whose address text has the wrong length.
TEST_F(HandlersDirect, BadPairedAddressesAreNamed)
{
    // A valid address text has 12 digits; these have 14 and 5. The index itself is valid, so the
    // refusal comes from the address.
    write_name_addr_to_index(0, "00112233445566", "Long");
    write_name_addr_to_index(1, "12345", "Short");
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 2);
    const LogCase cases[] = {
        {"AT#SC1", "ON_CONNECT_HFP error: addr:00112233445566"},
        {"AT#SC2", "ON_CONNECT_HFP error: addr:12345"},
        {"AT#DC1", "ON_CONNECT_DEVICE error: addr:00112233445566"},
        {"AT#MI1", "ON_CONNECT_A2DP error: bad addr:00112233445566"},
        {"AT#MI2", "ON_CONNECT_A2DP error: bad addr:12345"},
    };
    for (const LogCase &c : cases) {
        g_logs.clear();
        app_double_reset();
        run(c.line);
        EXPECT_TRUE(logged(c.log)) << c.line;
        // A bad address must be stopped in the handler, before any application is asked to
        // connect.
        EXPECT_EQ(app_calls_joined(), "") << c.line;
    }
}

TEST_F(HandlersDirect, PinsNeverReachTheLog)
{
    run("AT#MN8642");
    // Here the PIN follows the 12 digits of the address, so a handler that logs the whole argument
    // would give it away.
    run("AT#DB0011223344558642");
    for (const std::string &l : g_logs)
        EXPECT_EQ(l.find("8642"), std::string::npos) << l;
}

} // namespace
