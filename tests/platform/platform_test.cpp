/*
 * Checks the platform layer against a temporary root directory instead of the device's own paths.
 * Each test makes its own TestRoot first, and the paths, properties, power node and log copy it
 * then uses are resolved or created beneath it, so tests share no files.
 */
#include "platform/android_log.h"
#include "platform/bt_power.h"
#include "platform/hu_root.h"
#include "platform/sys_props.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(HuRoot, ResolvesFixedPathsUnderTheRoot)
{
    TestRoot root;
    EXPECT_EQ(hu_path("/data/hux/bt_conf.ini"), root.path() + "/data/hux/bt_conf.ini");
    // Eight bytes cannot hold the resolved path, and the call reports -1.
    char buf[8];
    EXPECT_EQ(hu_path_buf(buf, sizeof buf, "/data/hux/bt_conf.ini"), -1);
    // With "/" as root the path comes back unchanged, without a doubled slash.
    setenv("HU_ROOT", "/", 1);
    EXPECT_EQ(hu_path("/dev/hux"), "/dev/hux");
}

TEST(SysProps, ReadsKeyValueFileAndFallsBack)
{
    TestRoot root;
    char v[PLAT_PROP_VALUE_MAX];
    EXPECT_EQ(plat_property_get("persist.sys.kv.link", v, "0"), 1);
    EXPECT_STREQ(v, "0");
    ASSERT_EQ(plat_property_set("persist.sys.kv.link", "2"), 0);
    ASSERT_EQ(plat_property_set("persist.kv.noaec", "1"), 0);
    // Set again after another key was added: the read below must give the newer "1", not the
    // earlier "2".
    ASSERT_EQ(plat_property_set("persist.sys.kv.link", "1"), 0);
    plat_property_get("persist.sys.kv.link", v, "0");
    EXPECT_STREQ(v, "1");
    plat_property_get("persist.kv.noaec", v, "0");
    EXPECT_STREQ(v, "1");
    EXPECT_EQ(plat_property_set("bad\nkey", "1"), -1);
}

TEST(BtPower, NodeFollowsWrites)
{
    TestRoot root;
    // Before the first write there is no state to read, which is told apart from 0, off.
    EXPECT_EQ(plat_bt_power_read(), -1);
    ASSERT_EQ(plat_bt_power_write(1), 0);
    EXPECT_EQ(plat_bt_power_read(), 1);
    ASSERT_EQ(plat_bt_power_write(0), 0);
    EXPECT_EQ(plat_bt_power_read(), 0);
}

TEST(AndroidLog, CopiesTagToFileOwnerOnlyAndRefusesLinks)
{
    TestRoot root;
    std::string file = root.path() + "/log.txt";
    ASSERT_EQ(plat_log_copy_to_file("dovra", file.c_str()), 0);
    plat_log_print(PLAT_LOG_DEBUG, "dovra", "%s hello %d\n", "f", 7);
    plat_log_print(PLAT_LOG_DEBUG, "other", "not copied");
    // A null path ends the copying before the file is read back.
    plat_log_copy_to_file("dovra", nullptr);
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find(" D/dovra("), std::string::npos);
    EXPECT_NE(all.find("f hello 7\n"), std::string::npos);
    EXPECT_EQ(all.find("not copied"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string link = root.path() + "/link.txt";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // Refused even though the link's target is a valid log file.
    EXPECT_EQ(plat_log_copy_to_file("dovra", link.c_str()), -1);
}
