// Profile switches, gains, properties, white list, OBD names, debug mode.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config_fixture.h"
#include "core/service_globals.h"
#include "platform/sys_props.h"

namespace {

// Checks settings kept in bt_conf.ini, in system properties and in the white list file by driving
// the getters and setters and comparing return values, file text and file modes. Calling
// dovra_config_init again stands for a restart: it drops the cached values and loads the file, so
// a case can tell the two apart. DebugModeTest adds the debug log, whose flag and file copy are
// process-wide and are therefore reset around each case.
TEST_F(ConfigTest, ProfileSwitchDefaultsAndCache)
{
    const int defaults[PROFILE_COUNT] = {1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < PROFILE_COUNT; i++)
        EXPECT_EQ(get_profile_enabled(i), defaults[i]) << i;

    // 3 is neither 0 nor 1, so it separates the two stores: the cache hands back 3 as given, while
    // the file receives 1.
    for (int i = 0; i < PROFILE_COUNT; i++)
        set_profile_enabled(i, i % 2 ? 0 : 3);
    const int cached[PROFILE_COUNT] = {3, 0, 3, 0, 3, 0, 3};
    for (int i = 0; i < PROFILE_COUNT; i++)
        EXPECT_EQ(get_profile_enabled(i), cached[i]) << i;
    EXPECT_EQ(readFile(), "[CONFIGURE]\nhas_hf=1\nhas_a2dp=0\nhas_spp=1\nhas_hid=0\nhas_pan=0\n");

    // After a restart opp and map (no key) are 0 again; the others come from the file.
    dovra_config_init();
    // Indexes 0 and 2 return as 1 instead of 3 because the file holds only on or off. Indexes 4
    // and 6 were also set to 3 but have no key, so they fall back to 0.
    const int reloaded[PROFILE_COUNT] = {1, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < PROFILE_COUNT; i++)
        EXPECT_EQ(get_profile_enabled(i), reloaded[i]) << i;

    writeFile("[CONFIGURE]\nhas_hf=255\nhas_hid=1\n");
    dovra_config_init();
    EXPECT_EQ(get_profile_enabled(PROFILE_HF), 1); // 255 means the default
    EXPECT_EQ(get_profile_enabled(PROFILE_HID), 1);
    // An index just outside either end of the table yields 0.
    EXPECT_EQ(get_profile_enabled(-1), 0);
    EXPECT_EQ(get_profile_enabled(PROFILE_COUNT), 0);
}

TEST_F(ConfigTest, Gains)
{
    // With no key both gains read 1, so a stored 0 must stay distinct from a missing key.
    EXPECT_EQ(dovra_read_micgain(), 1);
    EXPECT_EQ(dovra_read_spkgain(), 1);
    dovra_write_micgain(3);
    dovra_write_spkgain(0);
    EXPECT_EQ(dovra_read_micgain(), 3);
    EXPECT_EQ(dovra_read_spkgain(), 0);
    EXPECT_EQ(readFile(), "[CONFIGURE]\nmicgain=3\nspkgain=0\n");
}

TEST_F(ConfigTest, LinkModeAndEchoCanceller)
{
    hu_mkdirs(root_.at("/system"));
    // The first character decides: "21" gives 2, not 21, and anything without a known digit gives
    // 0.
    const std::pair<const char *, int> link[] = {{"2", 2}, {"1", 1}, {"0", 0}, {"", 0}, {"21", 2}, {"x", 0}};
    for (const auto &c : link) {
        plat_property_set("persist.sys.kv.link", c.first);
        EXPECT_EQ(get_link_mode(), c.second) << c.first;
    }
    // The result is not the digit itself: "1" maps to 2, while "2" maps to 0.
    const std::pair<const char *, int> aec[] = {{"1", 2}, {"0", 0}, {"", 0}, {"2", 0}};
    for (const auto &c : aec) {
        plat_property_set("persist.kv.noaec", c.first);
        EXPECT_EQ(get_noaec(), c.second) << c.first;
    }
}

TEST(ObdName, Table)
{
    // The match is case-sensitive and may sit anywhere in the name.
    const std::pair<const char *, int> cases[] = {
        {"OBDII", 1}, {"My OBDII dongle", 1}, {"V-LINK", 1}, {"ASH-4C-BT x", 1}, {"BT_F1", 1},
        {"obdii", 0}, {"iPhone", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_obd_device_name(c.first), c.second) << (c.first ? c.first : "(null)");
}

TEST_F(ConfigTest, WhiteList)
{
    const char *me = "00AABBCCDDEE";
    EXPECT_EQ(is_switch_whitelist(me), 0); // no file
    std::string path = root_.at("/data/hux/bt_whitelist.ini");
    // The answer is 1 only when the file has entries and none equals the address. Letter case is
    // ignored, and the shorter "00AABBCC" does not count as a match.
    const std::pair<const char *, int> cases[] = {
        {"", 0},
        {"00AABBCCDDEE\n", 0},
        {"112233445566\n00aabbccddee\n", 0},
        {"112233445566\n", 1},
        {"00AABBCC\n", 1},
    };
    for (const auto &c : cases) {
        std::ofstream(path, std::ios::trunc) << c.first;
        EXPECT_EQ(is_switch_whitelist(me), c.second) << c.first;
    }
    EXPECT_EQ(is_switch_whitelist(nullptr), 0);
}

class DebugModeTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        if (!shared_state_page)
            shared_state_page_create();
        set_btdebug(0);
        logPath_ = root_.at("/data/media/0/dovradebug/dovralog.txt");
    }
    void TearDown() override
    {
        // Ends the copy, so that later log lines do not go to this case's file.
        plat_log_copy_to_file(nullptr, nullptr);
        set_btdebug(0);
    }
    std::string slurp(const std::string &p)
    {
        std::ifstream f(p);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    std::string logPath_;
};

TEST_F(DebugModeTest, LogLayerAppendsTheTagToTheFile)
{
    ASSERT_NE(shared_state_page, nullptr);
    // Only the parent is made here; dovra_debug_enable has to create the dovradebug folder itself.
    hu_mkdirs(root_.at("/data/media/0"));
    dovra_debug_enable();
    EXPECT_EQ(get_btdebug(), 1);
    // Both lines have the same priority, so only the tag can explain why the second is absent.
    plat_log_print(PLAT_LOG_ERROR, "dovra", "marker line one");
    plat_log_print(PLAT_LOG_ERROR, "other", "not this tag");
    std::string text = slurp(logPath_);
    EXPECT_NE(text.find("marker line one"), std::string::npos);
    EXPECT_EQ(text.find("not this tag"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(logPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    LogCapture log;
    dovra_debug_enable();
    EXPECT_TRUE(log.contains("Entry Bt_debug Already 1"));
}

TEST_F(DebugModeTest, SymbolicLinkIsRefused)
{
    hu_mkdirs(root_.at("/data/media/0/dovradebug"));
    std::string target = root_.at("/data/hux/victim");
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), logPath_.c_str()), 0);
    dovra_debug_enable();
    plat_log_print(PLAT_LOG_ERROR, "dovra", "must not reach the victim");
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(get_btdebug(), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // stat follows the link, so this would also catch a mode change made through it.
    EXPECT_NE(st.st_mode & 0777, 0777u);
}

TEST_F(DebugModeTest, OversizedLogIsDeletedExactLimitKept)
{
    hu_mkdirs(root_.at("/data/media/0/dovradebug"));
    // The limit is inclusive: 50000000 bytes stay, one more byte starts a new log.
    const std::pair<off_t, bool> cases[] = {{50000000, true}, {50000001, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        // Without this reset the second pass would stop at the "Already 1" branch and leave the
        // size unchecked.
        set_btdebug(0);
        plat_log_copy_to_file(nullptr, nullptr);
        unlink(logPath_.c_str());
        int fd = open(logPath_.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.first), 0);
        close(fd);
        dovra_debug_enable();
        struct stat st;
        ASSERT_EQ(stat(logPath_.c_str(), &st), 0);
        // Enabling may write lines of its own, so the sizes are compared as bounds and not as
        // exact values.
        if (c.second)
            EXPECT_GE(st.st_size, c.first);
        else
            EXPECT_LT(st.st_size, 1000000);
    }
}

} // namespace
