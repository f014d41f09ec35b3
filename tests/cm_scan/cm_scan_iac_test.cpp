// Inquiry access codes: the range check, the number the controller holds,
// the lists written, the limited code taken back after 60 s with its
// second answer, and the current code read back.
#include "cm_dm_rig.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_scan_iac.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

typedef std::vector<std::pair<uint32_t, uint8_t>> LapResults;
constexpr uint16_t OP_READ_NUM_IAC = 0x0C38;
constexpr uint16_t OP_WRITE_IAC = 0x0C3A;
constexpr uint16_t OP_WRITE_CLASS = 0x0C24;

// A write passes through several confirms before its answer; the tests play the device manager and
// feed them in one by one, and advance the clock for the timed restore.
class Iac : public CmDmRig {
protected:
    void write(QueueId q, uint32_t lap)
    {
        CmWriteIacLapReq *r = cmBuildWriteIacLapReq(q, lap);
        cmWriteIacLapReqHandler(&d_, r);
        pfree(r);
    }
    // Empties the queue and gives each answer as code and result. Write and read answers share one
    // layout, so the type is checked separately.
    LapResults answers(QueueId q, PrimType type = CM_WRITE_IAC_LAP_CFM)
    {
        LapResults out;
        for (const Rec &r : up(q)) {
            EXPECT_EQ(r.type(), type);
            out.push_back({r.as<CmIacLapCfm>()->lap, r.as<CmIacLapCfm>()->result});
        }
        return out;
    }
    // The LAP lists written since the last call.
    std::vector<std::vector<uint32_t>> lists()
    {
        std::vector<std::vector<uint32_t>> out;
        for (const Rec &r : dm()) {
            // Other requests are dropped here, and reading empties the list, so dm_types()
            // afterwards shows later requests only.
            if (r.type() != OP_WRITE_IAC)
                continue;
            auto *p = r.as<DmWriteCurrentIacLapReq>();
            std::vector<uint32_t> laps;
            for (uint8_t i = 0; i < p->count; i++)
                laps.push_back(p->blocks[0][i]);
            out.push_back(laps);
        }
        return out;
    }
    // The restore's own request comes back through cmQueue: handled as the core would.
    void restore_round(uint8_t status)
    {
        // The timer posts a write request to the connection manager's own queue. It runs like an
        // application's write, and its answer, also on that queue, goes to cmOwnIacLapCfmHandler,
        // which tells the application or arranges another try.
        auto own = up(cmQueue);
        ASSERT_EQ(own.size(), 1u);
        ASSERT_EQ(own[0].type(), CM_WRITE_IAC_LAP_REQ);
        cmWriteIacLapReqHandler(&d_, own[0].as<CmWriteIacLapReq>());
        EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{0x9E8B33}}));
        cmWriteCurrentIacLapCfmHandler(&d_, status);
        auto cfm = up(cmQueue);
        ASSERT_EQ(cfm.size(), 1u);
        cmOwnIacLapCfmHandler(&d_, cfm[0].as<CmIacLapCfm>());
    }
};

TEST_F(Iac, LimitedCodeWrittenThenTakenBackAndAnsweredTwice)
{
    // Marked as written, so the list's confirm leads straight to the answer and not to a class of
    // device write.
    d_.scan.codWritten = CM_CLASS_OF_DEVICE;
    write(app_, 0x9E8B00);
    EXPECT_EQ(dm_types(), std::vector<uint16_t>{OP_READ_NUM_IAC});
    // A limited code is written along with the general one, so the controller must hold at least
    // two.
    cmReadNumSupportedIacCfmHandler(&d_, 0, 2);
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{0x9E8B33, 0x9E8B00}}));
    cmWriteCurrentIacLapCfmHandler(&d_, 0);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B00, 0}}));
    EXPECT_EQ(dm_releases(), 1);
    advance_ms(59999);
    EXPECT_TRUE(up(cmQueue).empty());
    advance_ms(1);
    restore_round(0);
    // The second answer carries the general code now in force, not the code that was requested.
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B33, 0}}));
}

TEST_F(Iac, FailedRestoreRepeatedEverySecondTenTimes)
{
    d_.scan.codWritten = CM_CLASS_OF_DEVICE;
    // With the number already known, the write goes out without asking the controller for it.
    d_.iac.numSupported = 2;
    write(app_, 0x9E8B00);
    lists();
    cmWriteCurrentIacLapCfmHandler(&d_, 0);
    answers(app_);
    advance_ms(60000);
    // Each failed round stays hidden from the application and is followed by another try after 999
    // + 1 ms. The failure after these ten is the one reported, with 20, and no further try
    // follows.
    for (int i = 0; i < 10; i++) {
        restore_round(0x0C);
        EXPECT_TRUE(answers(app_).empty()) << i;
        advance_ms(999);
        EXPECT_TRUE(up(cmQueue).empty());
        advance_ms(1);
    }
    restore_round(0x0C);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B33, 20}}));
    advance_ms(5000);
    EXPECT_TRUE(up(cmQueue).empty());
}

TEST_F(Iac, RangeSupportedCountsAndTheClassOfDevice)
{
    write(app_, 0x9E8B40);
    write(app_, 0x123456);
    // Codes out of range are refused with 26 before anything is sent.
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B40, 26}, {0x123456, 26}}));
    EXPECT_TRUE(dm().empty());
    write(app_, 0x9E8B01);
    cmReadNumSupportedIacCfmHandler(&d_, 0x07, 0);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B01, 33}}));
    dm();
    write(app_, 0x9E8B01);
    // The number is confirmed anew because the failed read left none behind. One code is too few
    // for the general and the requested one together, hence 35.
    cmReadNumSupportedIacCfmHandler(&d_, 0, 1);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B01, 35}}));
    // The general code needs one; the class of device goes first when not written yet.
    write(app_, 0x9E8B33);
    EXPECT_EQ(lists(), (std::vector<std::vector<uint32_t>>{{0x9E8B33}}));
    cmWriteCurrentIacLapCfmHandler(&d_, 0);
    // The class write follows the list's confirm, and the answer waits for the class write: its
    // status 0x0C gives the 20 below, although the list itself was accepted.
    EXPECT_EQ(dm_types(), std::vector<uint16_t>{OP_WRITE_CLASS});
    EXPECT_TRUE(up(app_).empty());
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0x0C);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B33, 20}}));
    write(app_, 0x9E8B33);
    lists();
    cmWriteCurrentIacLapCfmHandler(&d_, 0x12);
    EXPECT_EQ(answers(app_), (LapResults{{0x9E8B33, 31}}));
    // Six requests, six releases: the two refused at once count as well.
    EXPECT_EQ(dm_releases(), 6);
}

TEST_F(Iac, CurrentCodeReadBack)
{
    // Of two codes the one that is not the general code is reported, or the general one if both
    // are. No code or three give 31, and a failed read is mapped from its status, 7 giving 33.
    const struct {
        uint8_t status;
        std::vector<uint32_t> laps;
        uint32_t lap;
        uint8_t result;
    } cases[] = {
        {0, {0x9E8B33, 0x9E8B00}, 0x9E8B00, 0}, {0, {0x9E8B33}, 0x9E8B33, 0},
        {0, {0x9E8B33, 0x9E8B33}, 0x9E8B33, 0}, {0, {}, 0, 31},
        {0, {0x9E8B33, 0x9E8B00, 0x9E8B01}, 0, 31}, {7, {0x9E8B33}, 0, 33},
    };
    for (const auto &c : cases) {
        CmQueueReq q{CM_READ_IAC_LAP_REQ, app_};
        cmReadIacLapReqHandler(&d_, &q);
        auto *cfm = static_cast<DmReadCurrentIacLapCfm *>(sched_zalloc(sizeof(DmReadCurrentIacLapCfm)));
        cfm->type = DM_READ_CURRENT_IAC_LAP_CFM;
        cfm->status = c.status;
        cfm->ret.count = (uint8_t)c.laps.size();
        // With no codes the block pointer stays null, so the handler has to go by the count before
        // it looks into the block.
        if (!c.laps.empty()) {
            cfm->ret.blocks[0] = static_cast<uint32_t *>(sched_zalloc(16 * sizeof(uint32_t)));
            for (size_t i = 0; i < c.laps.size(); i++)
                cfm->ret.blocks[0][i] = c.laps[i];
        }
        cmReadIacLapCfmHandler(&d_, cfm);
        pfree(cfm);
        EXPECT_EQ(answers(app_, CM_READ_IAC_LAP_CFM), (LapResults{{c.lap, c.result}}));
    }
    EXPECT_EQ(dm_releases(), 6);
}

} // namespace
} // namespace cmtest
