// The applications' operations before their tasks keep an instance: what the
// service core may rely on until the applications themselves land.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "apps/a2dp_app.h"
#include "apps/audio_app.h"
#include "apps/hfp_app.h"
#include "apps/pair_app.h"
#include "apps/pbap_app.h"
#include "apps/spp_app.h"
#include "core/command_channel.h"
#include "core/config_store.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "platform/hu_root.h"
#include "log_capture.h"
#include "test_root.h"

namespace {

// Checks what the application operations answer and leave behind while no application instance
// exists. The suite set-up builds the process-wide parts once: the shared page, the command table
// and a scheduler with one registered task. Each test then gets its own root directory,
// configuration and pseudo-terminal; the master end is handed over with set_ptmfs_fd and the tests
// read the slave end, so a silent operation shows up as an empty string. The clock stands still
// and the scheduler is not run here, so a timer that gets armed stays pending and can be counted.
uint32_t g_now = 5000;
uint32_t test_clock() { return g_now; }
void idle(void **) {}
// Registers pbapAppQueue alone, which is why the first test can expect the hfp, a2dp, sc and spp
// queue ids to still be QUEUE_ID_NONE.
void one_task(uint16_t instance) { sched_register_task(&pbapAppQueue, nullptr, nullptr, idle, instance); }

class AppsInstanceless : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Google Test calls this again for the suite when tests are repeated in one process, and
        // the guard keeps the shared page and the scheduler from being set up twice.
        static bool once = false;
        if (once)
            return;
        once = true;
        shared_state_page_create();
        init_at_tables();
        sched_set_clock(test_clock);
        sched_set_task_table(one_task);
        init_sched(0);
    }

    void SetUp() override
    {
        hu_mkdirs(root.at("/dev"));
        hu_mkdirs(root.at("/data/hux"));
        int master = cmd_channel_open_pty("/dev/hux");
        ASSERT_GE(master, 0);
        set_ptmfs_fd(master);
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process, and O_NONBLOCK keeps a read without data from hanging the test.
        slave = open(root.at("/dev/hux").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        struct termios t;
        tcgetattr(slave, &t);
        // In the default line mode the terminal would hold bytes back until a line end, turn CR
        // into LF and echo the input to the master, so the exact comparisons with "\r\n" would
        // fail.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // Loaded anew for each test: several tests expect defaults such as the PIN 7305 and must
        // not see what another test stored.
        dovra_config_init();
        ind_state_reset();
        g_bBtInitFlag = 1;
        set_reboot(RUN_MODE_RESTART);
    }

    void TearDown() override
    {
        close(slave);
        close(get_ptmfs_fd());
        // The old number may be reused by the next open, so the service must not keep a closed
        // descriptor.
        set_ptmfs_fd(-1);
    }

    std::string readSlave()
    {
        std::string got;
        char buf[4096];
        struct pollfd p = {slave, POLLIN, 0};
        // Collects until the terminal has been quiet for 50 ms. An empty result therefore means
        // that nothing arrived in that time, and each check for silence costs that wait.
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(slave, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        return got;
    }

    TestRoot root;
    int slave = -1;
};

// Every file under the test root, for proving that nothing was written.
std::set<std::string> files_under(const std::string &dir)
{
    std::set<std::string> out;
    // With an error code the walk ends on a failure instead of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string());
    return out;
}

// Without instances the operations the core calls start nothing: no line to
// the application, no message or timer on the scheduler, no file written,
// no queue made; and they answer what "not connected" means to their callers.
TEST_F(AppsInstanceless, NothingIsConnectedOrStarted)
{
    // Taken before the calls, because the test proves that the counts do not change, not that they
    // are zero.
    const size_t messages = sched_queued_messages(), timers = sched_pending_timers();
    const std::set<std::string> files = files_under(root.path());
    EXPECT_EQ(hfp_IsConnected(), 0);
    EXPECT_EQ(getHfpConnect_state(), 0);
    EXPECT_EQ(getHfpAudio_state(), HFP_AUDIO_OFF);
    EXPECT_EQ(getHfpTalking_state(), 0);
    // The address 001122334455 goes in as two words: 0x334455, then 0x22 in the low half with
    // 0x0011 shifted up by 16, which makes 0x00110022.
    EXPECT_EQ(hfp_connect(0x334455, 0x22 | (0x11u << 16), 1), HFP_CONNECT_REFUSED);
    EXPECT_EQ(hfp_SetAutoAnswer(5), -1);
    EXPECT_EQ(hfp_IsAutoAnswer(), 0);
    EXPECT_EQ(a2dp_IsConnected(), 0);
    EXPECT_EQ(get_streaming(), 0);
    EXPECT_EQ(a2dp_Connect(BdAddr{1, 2, 3}), 0);
    EXPECT_EQ(a2dp_Disconnect(), 0);
    EXPECT_EQ(spp_is_connected(), 0);
    EXPECT_EQ(disconnect_lastspp(), 0);
    EXPECT_EQ(bluetooth_isActive(), -1);
    EXPECT_EQ(searchStart(), -1);
    // Starts out non-zero, so the zero check below proves that get_search_addr wrote to it.
    BdAddr a{1, 2, 3};
    get_search_addr(&a, 0);
    EXPECT_TRUE(deviceAddrIsZero(&a));
    EXPECT_EQ(pbap_deletePairIndex(0), 0);
    EXPECT_EQ(hfpAppQueue, QUEUE_ID_NONE);
    EXPECT_EQ(a2dpAppQueue, QUEUE_ID_NONE);
    EXPECT_EQ(scAppQueue, QUEUE_ID_NONE);
    EXPECT_EQ(sppAppQueue, QUEUE_ID_NONE);
    EXPECT_EQ(readSlave(), "");
    EXPECT_EQ(sched_queued_messages(), messages);
    EXPECT_EQ(sched_pending_timers(), timers);
    EXPECT_EQ(files_under(root.path()), files);
}

TEST_F(AppsInstanceless, MixerGainIsRefusedUntilASoundCardIsReached)
{
    LogCapture logs;
    EXPECT_EQ(mixerSetValue(nullptr, MIXER_CTL_CALL_MIC_GAIN, 7), -1);
    // The test root holds no sound card: the mixer of card 0 does not open.
    EXPECT_TRUE(LogCapture::has("mixerSetValue error: Exception : mixer_open(card)"));
}

TEST_F(AppsInstanceless, LocalNameIsUnknownUntilTheStackIsReady)
{
    g_bBtInitFlag = 0;
    EXPECT_EQ(pbap_getLocalName(), nullptr);
    g_bBtInitFlag = 1;
    ASSERT_NE(pbap_getLocalName(), nullptr);
    EXPECT_STREQ(pbap_getLocalName(), "DavOdi_dovra");
    EXPECT_EQ(pbap_setLocalName("Car Kit"), 1);
    EXPECT_STREQ(pbap_getLocalName(), "Car Kit");
    EXPECT_EQ(pbap_setLocalName("ERR(1)"), -1);
    EXPECT_EQ(pbap_setLocalName("Kit ERR(1)"), -1);   // an error text anywhere is no name
    EXPECT_EQ(pbap_setLocalName(""), -1);
    // The two lengths pin the limit: 41 characters are refused and 40 are taken.
    EXPECT_EQ(pbap_setLocalName(std::string(41, 'n').c_str()), -1);
    EXPECT_EQ(pbap_setLocalName(std::string(40, 'n').c_str()), 1);
}

TEST_F(AppsInstanceless, PinDefaultsAndLimits)
{
    EXPECT_STREQ(pbap_getPinCode(), "7305");
    EXPECT_EQ(pbap_setPincode("0000", 4), 1);
    EXPECT_STREQ(pbap_getPinCode(), "0000");
    EXPECT_EQ(pbap_setPincode("", 0), -1);
    // Seventeen characters, one more than the 16 a Bluetooth PIN may have.
    EXPECT_EQ(pbap_setPincode("12345678901234567", 17), -1);
}

TEST_F(AppsInstanceless, AutoConnectComesFromTheConfiguration)
{
    EXPECT_EQ(pbap_getAutoConnect(), 1);
    // The 1 returned here means "stored"; it is not the new setting, which the next line reads
    // back as 0.
    EXPECT_EQ(pbap_setAutoConnect(0), 1);
    EXPECT_EQ(pbap_getAutoConnect(), 0);
}

// A setting the configuration cannot take (its table is full of other keys)
// is refused with -1 and the setting keeps its value.
TEST_F(AppsInstanceless, SettersRefuseWhatTheConfigurationCannotStore)
{
    for (int i = 0; i < CONFIG_MAX_ENTRIES; i++)
        ASSERT_EQ(dovra_config_write(CONFIG_SECTION_PAIRLIST, ("filler" + std::to_string(i)).c_str(), "x"), 1);
    // Proves that the table really is full. Without this the refusals below could be tested
    // against a table that still has room.
    ASSERT_EQ(dovra_config_write(CONFIG_SECTION_PAIRLIST, "oneMore", "x"), 0);
    EXPECT_EQ(pbap_setAutoConnect(0), -1);
    EXPECT_EQ(pbap_getAutoConnect(), 1);
    EXPECT_EQ(pbap_setPincode("0000", 4), -1);
    EXPECT_STREQ(pbap_getPinCode(), "7305");
    EXPECT_EQ(pbap_setLocalName("Car Kit"), -1);
}

TEST_F(AppsInstanceless, DownloadEndsAtOnceWithItsDoneLine)
{
    pbap_start(PB_PLACE_SIM);
    pbap_start(PB_PLACE_MISSED);
    EXPECT_EQ(g_nDownloadPlace.load(), 0);
    // One done line per download in the order of the calls: PC for the SIM, PE for the missed
    // calls.
    EXPECT_EQ(readSlave(), "\r\nPC\r\n\r\nPE\r\n");
}

TEST_F(AppsInstanceless, PairListIsSentFromTheConfiguration)
{
    write_name_addr_to_index(0, "001122334455", "Phone A");
    write_name_addr_to_index(1, "00AABBCCDDEE", "Phone B");
    // The number of entries is a key of its own, so the test writes it next to the two entries.
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 2);
    EXPECT_EQ(pbap_getPairListCount(), 2);
    pbap_getPairList();
    // Stored entries count from 0 but the lines count from 1: entry 0 goes out as MX1, followed
    // directly by the address and the name.
    EXPECT_EQ(readSlave(), "\r\nMX1001122334455Phone A\r\n\r\nMX200AABBCCDDEEPhone B\r\n");
    g_testMode = 1;
    pbap_getPairList();
    EXPECT_EQ(readSlave(), "");
}

TEST_F(AppsInstanceless, DeletingAllClearsTheListAndTheBondFile)
{
    dovra_config_write_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 2);
    std::ofstream(root.at("/data/hux/sc_db.db")) << "x";
    pbap_deletePairAll();
    EXPECT_EQ(pbap_getPairListCount(), 0);
    EXPECT_NE(access(root.at("/data/hux/sc_db.db").c_str(), F_OK), 0);
}

TEST_F(AppsInstanceless, StartUpSequenceAnnouncesTheServiceOnce)
{
    // Puts the service back to the state before start-up. The first call raises the flag and
    // writes the whole greeting; the second finds the flag at 1 and writes nothing.
    g_bBtInitFlag = 0;
    send_init_state();
    EXPECT_EQ(g_bBtInitFlag, 1);
    EXPECT_EQ(readSlave(), "\r\nIS\r\n\r\nMF10\r\n\r\nMG1\r\n\r\nMMDavOdi_dovra\r\n\r\nMN7305\r\n\r\nMF10\r\n"
                           "\r\nIA\r\n\r\nMY\r\n\r\nMU1\r\n\r\nQC\r\n");
    send_init_state();
    EXPECT_EQ(readSlave(), "");
}

TEST_F(AppsInstanceless, TestEntryTakesTheFirstAddressFileOnlyWhileDisconnected)
{
    hu_mkdirs(root.at("/storage/extsd1"));
    std::ofstream(root.at("/storage/extsd1/BTAddr.txt")) << "001122334455\n";
    // The address file is already there, so the refusal can only come from the connection state.
    hf_state = HF_ST_CONNECTED;
    EXPECT_EQ(entry_test(), 0);
    EXPECT_EQ(g_testMode, 0);
    hf_state = HF_ST_DISCONNECTED;
    EXPECT_EQ(entry_test(), 1);
    EXPECT_EQ(g_testMode, 1);
    unlink(root.at("/storage/extsd1/BTAddr.txt").c_str());
    // Cleared by hand so that the last call is decided by the missing file and not by the mode the
    // call before it had set.
    g_testMode = 0;
    EXPECT_EQ(entry_test(), 0);
}

TEST_F(AppsInstanceless, AvActivationArmsTheStartUpTimerOnce)
{
    // Status 3 arms nothing, the first status 0 adds one timer, and a repeated status 0 must not
    // add a second one.
    size_t before = sched_pending_timers();
    handleAvActivateCfm(3);
    EXPECT_EQ(sched_pending_timers(), before);
    handleAvActivateCfm(0);
    EXPECT_EQ(sched_pending_timers(), before + 1);
    handleAvActivateCfm(0);
    EXPECT_EQ(sched_pending_timers(), before + 1);
}

} // namespace
