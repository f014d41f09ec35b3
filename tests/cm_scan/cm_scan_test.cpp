// The scan-enable step: the value from the users' wishes, the class of
// device written first, the retries, the start-up path and the
// class-of-device requests.
#include "cm_dm_rig.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "stack/dm/dm_prim.h"

namespace cmtest {
namespace {

// Drives the scan step by calling its handlers directly and playing the controller by hand. A
// request or a step call leaves commands in the rig, a test reads them, then calls the matching
// confirm handler with a status of its choice, and that call yields the next command or the
// answer. The fixture's device and core records carry the state from call to call, so the order of
// the calls is part of each test. Reading captured commands, answers or lock releases uses them
// up, so a later read shows only what came since.
constexpr uint16_t OP_WRITE_SCAN = 0x0C1A;
constexpr uint16_t OP_WRITE_CLASS = 0x0C24;

class Scan : public CmDmRig {
protected:
    // The handler only borrows the request, so the caller frees it afterwards. The same holds for
    // the request on the stack in hold().
    void set_mode(uint8_t inquiryOff, uint8_t pageOff)
    {
        CmSetScanModeReq *r = cmBuildSetScanModeReq(app_, inquiryOff, pageOff);
        cmSetScanModeReqHandler(&d_, core_, r);
        pfree(r);
    }
    void hold(uint8_t on)
    {
        CmSetScanParameterReq r{CM_SET_SCAN_PARAMETER_REQ, app_, on};
        cmSetScanParameterReqHandler(&d_, core_, &r);
    }
    // The value of the last scan-enable write sent, -1 when none.
    int written()
    {
        // 0 is a real scan value (both scans off), so -1 has to mark that nothing was sent. The
        // loop also uses up the captured commands, so a second call sees only newer writes.
        int v = -1;
        for (const Rec &r : dm()) {
            if (r.type() == OP_WRITE_SCAN)
                v = r.as<DmWriteScanEnableReq>()->value;
        }
        return v;
    }
    // Brings a fresh fixture to the state where the class is known to the controller and scan
    // value 1 is in effect, so that later changes go straight to a scan write. It works only while
    // the class is unwritten, because otherwise no class command comes first.
    void class_written()
    {
        set_mode(0, 0);
        EXPECT_EQ(dm_types(), std::vector<uint16_t>{OP_WRITE_CLASS});
        cmWriteClassOfDeviceCfmHandler(&d_, core_, 0);
        EXPECT_EQ(written(), 1);
        cmWriteScanEnableCfmHandler(&d_, core_, 0);
        // The answer and the lock release of this preparation are dropped here, or they would be
        // counted in the test that follows.
        results(app_);
        dm_releases();
    }
};

// Bit 0 follows the inquiry flag alone. Bit 1 needs page scan not switched off and, besides, a
// holder or a waiting channel. So {0, 0, 0, 1} gives 1 + 2 = 3, while {0, 1, 1, 1} gives 1 because
// the off flag wins over both wishes.
TEST_F(Scan, ValueFromTheFlagsTheHolderAndWaitingChannels)
{
    const struct {
        uint8_t inquiryOff, pageOff, holder, channels, value;
    } cases[] = {
        {0, 0, 0, 0, 1}, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 3}, {0, 0, 0, 1, 3},
        {0, 1, 1, 1, 1}, {1, 1, 1, 1, 0}, {1, 0, 1, 0, 2},
    };
    for (const auto &c : cases) {
        d_.scan.inquiryScanOff = c.inquiryOff;
        d_.scan.pageScanOff = c.pageOff;
        d_.scan.pageScanHolder = c.holder ? app_ : QUEUE_ID_NONE;
        core_.channelsWaiting = c.channels;
        EXPECT_EQ(cmScanEnableCompute(&d_, core_), c.value)
            << (int)c.inquiryOff << (int)c.pageOff << (int)c.holder << (int)c.channels;
    }
}

TEST_F(Scan, ClassOfDeviceFirstThenTheScanValue)
{
    set_mode(0, 0);
    auto sent = dm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), OP_WRITE_CLASS);
    EXPECT_EQ(sent[0].as<DmWriteClassOfDeviceReq>()->cod, 0x240420u);
    // A failed class write does not stop the step; the next one tries again.
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0x0C);
    EXPECT_EQ(written(), 1);
    cmWriteScanEnableCfmHandler(&d_, core_, 0);
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_SCAN_ENABLE_CFM, 0}}));
    EXPECT_EQ(dm_releases(), 1);

    // The class goes out again because its first write failed. Only after that success does a
    // later request skip it.
    hold(1);
    EXPECT_EQ(dm_types(), std::vector<uint16_t>{OP_WRITE_CLASS});
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0);
    EXPECT_EQ(written(), 3);
    cmWriteScanEnableCfmHandler(&d_, core_, 0);
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_SCAN_ENABLE_CFM, 0}}));
    EXPECT_EQ(d_.scan.scanInEffect, 3);

    // Nothing to change: answered at once, no controller command.
    hold(1);
    EXPECT_TRUE(dm().empty());
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_SCAN_ENABLE_CFM, 0}}));
    EXPECT_EQ(dm_releases(), 2);
}

// One write plus ten repeats makes eleven failures before the application hears of it. Status 0x0C
// is then reported as 20, and the value in effect stays 1, since the 0 never reached the
// controller.
TEST_F(Scan, FailedWritesRepeatedTenTimesThenReported)
{
    class_written();
    set_mode(1, 0);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(written(), 0) << i;
        EXPECT_EQ(cmWriteScanEnableCfmHandler(&d_, core_, 0x0C), CM_SCAN_ONGOING);
    }
    EXPECT_EQ(written(), 0);
    EXPECT_EQ(cmWriteScanEnableCfmHandler(&d_, core_, 0x0C), CM_SCAN_ANSWERED);
    EXPECT_TRUE(dm().empty());
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_SCAN_ENABLE_CFM, 20}}));
    EXPECT_EQ(dm_releases(), 1);
    EXPECT_EQ(d_.scan.scanInEffect, 1);
    // The repeats left are shared until the next scan mode request.
    hold(1);
    // Inquiry scan is still off from the request above, so the new holder gives 2 rather than 3.
    // With the repeats used up, the first failure is final.
    EXPECT_EQ(written(), 2);
    EXPECT_EQ(cmWriteScanEnableCfmHandler(&d_, core_, 0x1F), CM_SCAN_ANSWERED);
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_SCAN_ENABLE_CFM, 31}}));
}

// Fifteen failures go past the ten repeats allowed in normal running. Success ends with a separate
// return code, without an answer to the application and without a release of the lock.
TEST_F(Scan, StartupRepeatsWithoutLimitAndKeepsTheLock)
{
    core_.startingUp = 1;
    EXPECT_EQ(cmScanEnableStep(&d_, core_, CM_KIND_CM), CM_SCAN_ONGOING);
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0);
    EXPECT_EQ(written(), 1);
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(cmWriteScanEnableCfmHandler(&d_, core_, 0x03), CM_SCAN_ONGOING);
        EXPECT_EQ(written(), 1);
    }
    EXPECT_EQ(cmWriteScanEnableCfmHandler(&d_, core_, 0), CM_SCAN_STARTUP_DONE);
    EXPECT_TRUE(up(app_).empty());
    EXPECT_EQ(dm_releases(), 0);
}

TEST_F(Scan, ChannelKindsGiveTheLocksBack)
{
    class_written();
    const struct {
        uint8_t kind;
        int serviceReleases;
    } cases[] = {{CM_KIND_RFC, 1}, {CM_KIND_L2CA, 1}, {CM_KIND_BNEP, 1}, {CM_KIND_SDC, 0}, {5, 0}, {7, 0}};
    for (const auto &c : cases) {
        // Toggling the count makes the wanted value alternate 3, 1, 3 and so on. Without a change
        // the step would be answered at once and send no write to confirm.
        core_.channelsWaiting = 1 - core_.channelsWaiting;
        CmWriteScanEnableReq r{CM_WRITE_SCAN_ENABLE_REQ, c.kind};
        cmWriteScanEnableReqHandler(&d_, core_, &r);
        EXPECT_EQ(written(), core_.channelsWaiting ? 3 : 1) << (int)c.kind;
        cmWriteScanEnableCfmHandler(&d_, core_, 0);
        EXPECT_EQ(dm_releases(), 1) << (int)c.kind;
        EXPECT_EQ(service_releases(), c.serviceReleases) << (int)c.kind;
        EXPECT_TRUE(up(app_).empty());
    }
}

// The requested value is stored but not sent: the controller gets 0x240420 in both writes. A
// failed write leaves codWritten at CM_CLASS_NONE, which is why the restore request from the other
// application writes again.
TEST_F(Scan, ClassOfDeviceRequestsKeepTheirValueOnly)
{
    CmWriteClassOfDeviceReq w{CM_WRITE_CLASS_OF_DEVICE_REQ, app_, 0x5A020C};
    cmWriteClassOfDeviceReqHandler(&d_, core_, &w);
    auto sent = dm();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<DmWriteClassOfDeviceReq>()->cod, 0x240420u);
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0x0C);
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_CLASS_OF_DEVICE_CFM, 20}}));
    EXPECT_EQ(d_.scan.codWritten, CM_CLASS_NONE);

    CmRestoreClassOfDeviceReq r{CM_RESTORE_CLASS_OF_DEVICE_REQ, other_, {1, 2}};
    cmRestoreClassOfDeviceReqHandler(&d_, core_, &r);
    EXPECT_EQ(dm_types(), std::vector<uint16_t>{OP_WRITE_CLASS});
    cmWriteClassOfDeviceCfmHandler(&d_, core_, 0);
    EXPECT_EQ(results(other_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_RESTORE_CLASS_OF_DEVICE_CFM, 0}}));
    EXPECT_EQ(d_.scan.codWritten, 0x240420u);

    // Once written, any value is answered at once.
    w.classOfDevice = 0x123456;
    cmWriteClassOfDeviceReqHandler(&d_, core_, &w);
    EXPECT_TRUE(dm().empty());
    EXPECT_EQ(results(app_), (std::vector<std::pair<PrimType, uint8_t>>{{CM_WRITE_CLASS_OF_DEVICE_CFM, 0}}));
    // One release for each of the three requests, including the one that needed no command.
    EXPECT_EQ(dm_releases(), 3);
    EXPECT_EQ(d_.scan.codValues[0], 0x123456u);
}

} // namespace
} // namespace cmtest
