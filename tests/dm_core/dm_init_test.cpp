// Controller initialisation after the bring-up, the enable line before it,
// the version level, registration and the millisecond time base.
#include <cstring>

#include "dm_fixture.h"
#include "platform/bt_power.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "transport/bringup.h"

using namespace dmtest;

namespace {

class Init : public DmTest {
protected:
    // Drives the sequence to its end, answering every command; returns
    // the commands in the order they went out.
    std::vector<Bytes> answer_all(const Bytes &features)
    {
        std::vector<Bytes> seen;
        for (int i = 0; i < 10; i++) {
            std::vector<Bytes> cmds = commands();
            if (cmds.empty())
                break;
            for (const Bytes &c : cmds) {
                seen.push_back(c);
                switch (opcode_of(c)) {
                case 0x1005:
                    command_complete(0x1005, {0x00, 0xFD, 0x03, 0x3C, 0x08, 0x00, 0x10, 0x00});
                    break;
                case 0x1003: {
                    Bytes r = {0x00};
                    for (uint8_t b : features)
                        r.push_back(b);
                    command_complete(0x1003, r);
                    break;
                }
                default:
                    command_complete(opcode_of(c), {0x00});
                    break;
                }
            }
        }
        return seen;
    }
};

const Bytes FEATURES_21 = {0xFF, 0xFE, 0x8F, 0xFE, 0xDB, 0xFF, 0x5B, 0x87};

TEST_F(Init, AfterTheBringUpTheControllerIsSetUpInOrder)
{
    g_chipVersion = CHIP_VERSION_B;   // LMP version 10
    g_patchState = PATCH_DONE;
    register_user();                  // before the controller is ready
    EXPECT_TRUE(ups().empty());
    command_complete(0x0000, {});     // the controller takes commands
    std::vector<Bytes> seen = answer_all(FEATURES_21);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], (Bytes{0x5B, 0x0C, 0x01, 0x01}));
    EXPECT_EQ(seen[1], (Bytes{0x05, 0x10, 0x00}));
    EXPECT_EQ(seen[2], (Bytes{0x33, 0x0C, 0x07, 0xFD, 0x03, 0x3C, 0x64, 0x00, 0x10, 0x00}));
    EXPECT_EQ(seen[3], (Bytes{0x03, 0x10, 0x00}));
    EXPECT_EQ(seen[4], (Bytes{0x01, 0x0C, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0x3D}));
    std::vector<PrimType> types;
    for (const Up &u : ups())
        types.push_back(u.type());
    EXPECT_EQ(types, (std::vector<PrimType>{DM_REGISTER_CFM, DM_READ_LOCAL_FEATURES_CFM, DM_SET_EVENT_MASK_CFM}));
    EXPECT_EQ(dmStackReady(), 1);
    EXPECT_EQ(dmCtrl.aclBufferLength, 1021);
    EXPECT_EQ(dmCtrl.aclBufferCount, 8);
    EXPECT_EQ(dmCtrl.packetTypes, 0xCCF8);
    EXPECT_EQ(dmCtrl.features21, 1);

    // A later announcement starts nothing; a later registration is answered at once.
    command_status(0x0000, 0);
    EXPECT_TRUE(commands().empty());
    register_user();
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), DM_REGISTER_CFM);
}

TEST_F(Init, FirstVariantSetsNoEventMask)
{
    g_patchState = PATCH_DONE;
    command_complete(0x0000, {});
    std::vector<Bytes> seen = answer_all(Bytes(8, 0));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(opcode_of(seen[3]), 0x1003);
    EXPECT_EQ(dmCtrl.packetTypes, 0x0038);
}

TEST_F(Init, AnnouncementDuringTheDownloadOnlyGivesCredits)
{
    g_patchState = PATCH_RUNNING;
    dmCmdCredits = 0;
    command_complete(0x0000, {}, 1);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(dmCmdCredits, 1);
    EXPECT_EQ(dmCtrl.initStarted, 0);
}

TEST_F(Init, TimerAndAnnouncementStartTheSequenceOnce)
{
    g_patchState = PATCH_DONE;
    advance_us(DM_CHIP_TIMER_US);   // the chip-activity timer sees the download finished
    command_complete(0x0000, {});
    advance_us(10 * DM_CHIP_TIMER_US);
    command_complete(0x0000, {});
    int raw = 0, bufferSize = 0;
    for (const Bytes &c : commands()) {
        raw += opcode_of(c) == 0x0C5B;
        bufferSize += opcode_of(c) == 0x1005;
    }
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(bufferSize, 1);
}

TEST_F(Init, EnableLineToggles010BeforeTheDownload)
{
    EXPECT_EQ(plat_bt_power_read(), -1);
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
        advance_us(DM_CHIP_TIMER_US);
        seen.push_back(plat_bt_power_read());
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 0}));
    EXPECT_TRUE(LogCapture::has("rwrite /sys/class/sensor_i2c/bt 1"));
    // Once the download runs, the line is left alone.
    g_patchState = PATCH_RUNNING;
    advance_us(DM_CHIP_TIMER_US);
    advance_us(DM_CHIP_TIMER_US);
    EXPECT_EQ(plat_bt_power_read(), 0);
}

TEST_F(Init, VersionLevelChangesThroughTheEventMask)
{
    register_user();
    dmCtrl.stackReady = 1;
    dmCtrl.features21 = 0;
    dmSendSetBtVersionReq(2);
    run();
    EXPECT_TRUE(commands().empty());
    std::vector<Up> up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_SET_BT_VERSION_CFM);
    EXPECT_EQ(up[0].as<DmSetBtVersionCfm>()->status, 0x11);
    EXPECT_EQ(up[0].as<DmSetBtVersionCfm>()->level, 2);

    dmSendSetBtVersionReq(1);
    run();
    std::vector<Bytes> cmds = commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], (Bytes{0x01, 0x0C, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00}));
    command_complete(0x0C01, {0x00});
    up = ups();
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].type(), DM_SET_BT_VERSION_CFM);
    EXPECT_EQ(up[0].as<DmSetBtVersionCfm>()->status, 0);
    EXPECT_EQ(up[0].as<DmSetBtVersionCfm>()->level, 1);
    EXPECT_EQ(dmBtVersionLevel(), 1);

    // Without a level request the completion is the plain confirmation.
    dmSendSetEventMaskReq(0xFFFFFFFF, 0);
    run();
    commands();
    command_complete(0x0C01, {0x00});
    up = ups();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), DM_SET_EVENT_MASK_CFM);
}

// The time base counts wraps of the 32-bit microsecond clock on every
// reading, not only when its refresh timer runs.
TEST_F(Init, TimeBaseStaysMonotonicAcrossTheClockWrap)
{
    uint32_t t[2];
    advance_us(0xFFFFFFFFu - 1000 - 5000);   // 5 ms before the wrap
    uint16_t rem = dmTimeNow(t);
    uint64_t before = ((uint64_t)t[0] << 32) | t[1];
    EXPECT_EQ(before, (0xFFFFFFFFull - 5000) / 1000);
    EXPECT_EQ(rem, (0xFFFFFFFFull - 5000) % 1000);
    // 8 ms later, past the wrap, without any timer having run.
    advance_us(8000);
    dmTimeNow(t);
    uint64_t after = ((uint64_t)t[0] << 32) | t[1];
    EXPECT_EQ(after, (0xFFFFFFFFull - 5000 + 8000) / 1000);
    EXPECT_EQ(dmTime.wraps, 1u);
    // Across a second wrap seen only by the refresh timer.
    for (int i = 0; i < 8; i++)
        advance_us(DM_TIME_REFRESH_US);
    dmTimeNow(t);
    uint64_t later = ((uint64_t)t[0] << 32) | t[1];
    EXPECT_EQ(dmTime.wraps, 2u);
    EXPECT_EQ(later - after, 8ull * DM_TIME_REFRESH_US / 1000);
}

} // namespace
