// Controller settings: HCI-status maps, the version rule, event filters and
// the device-under-test sequence.
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_status_map.h"
#include "tests/cm_core/cm_rig.h"

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};

TEST(CmStatusMap, AllTenMaps)
{
    // status: results of maps 1..10
    struct {
        uint8_t status;
        uint8_t result[10];
    } rows[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {31, 28, 31, 31, 28, 28, 28, 31, 28, 28}},
        {3, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
        {7, {31, 31, 31, 31, 31, 31, 31, 31, 33, 31}},
        {12, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20}},
        {17, {31, 31, 31, 32, 32, 32, 32, 31, 31, 31}},
        {18, {31, 31, 31, 62, 31, 31, 31, 31, 31, 31}},
        {26, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {32, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {33, {20, 20, 31, 20, 20, 20, 20, 20, 20, 20}},
        {34, {31, 31, 31, 31, 31, 1, 31, 31, 31, 31}},
        {36, {20, 20, 31, 20, 20, 20, 20, 20, 20, 20}},
        {39, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {44, {31, 31, 31, 31, 26, 31, 31, 26, 31, 26}},
        {46, {31, 31, 31, 31, 32, 32, 32, 31, 31, 31}},
        {48, {31, 31, 31, 62, 26, 31, 31, 26, 31, 26}},
        {255, {31, 31, 31, 31, 31, 31, 31, 31, 31, 31}},
    };
    for (auto &r : rows)
        for (int map = 1; map <= 10; ++map)
            EXPECT_EQ(cmHciStatusMap(map, r.status), r.result[map - 1]) << "status " << (int)r.status << " map " << map;
}

TEST_F(CmRig, OldControllerRefusesNewerRequests)
{
    startUp();
    take(dmQueue);
    cm()->version = 1;
    CmReadClockReq *r = (CmReadClockReq *)sched_zalloc(sizeof(CmReadClockReq));
    r->type = CM_READ_CLOCK_REQ;
    r->queueId = hfpAppQueue;
    r->which = 1;
    r->addr = P;
    request(r);
    std::vector<RigMsg> a = take(hfpAppQueue);
    ASSERT_EQ(a.size(), 1u);
    const CmReadClockCfm *c = a[0].as<CmReadClockCfm>();
    EXPECT_EQ(c->result, 35);
    EXPECT_EQ(c->addr.lap, P.lap);
    EXPECT_EQ(c->clock, 0u);
    EXPECT_EQ(c->accuracy, 0);
    EXPECT_TRUE(take(dmQueue).empty());
    EXPECT_EQ(cm()->dmLockHeld, 0);
}

CmEventFilterAddressReq *filter_addr(QueueId q)
{
    CmEventFilterAddressReq *r = (CmEventFilterAddressReq *)sched_zalloc(sizeof(CmEventFilterAddressReq));
    r->type = CM_EVENT_FILTER_ADDRESS_REQ;
    r->queueId = q;
    r->inquiry = 0;
    r->autoAccept = 1;
    r->addr = P;
    return r;
}

// The echoing vendor channel reports no filter room: every request gets 31.
TEST_F(CmRig, EventFilterWithEchoingVendorChannel)
{
    startUp();
    take(dmQueue);
    for (int i = 0; i < 2; ++i) {
        request(filter_addr(hfpAppQueue));
        echoVendor();
        std::vector<RigMsg> a = take(hfpAppQueue);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].type(), CM_EVENT_FILTER_ADDRESS_CFM);
        EXPECT_EQ(a[0].as<CmResultCfm>()->result, 31);
        EXPECT_EQ(cm()->filterTable, nullptr);
    }
    EXPECT_TRUE(take(dmQueue).empty());
}

TEST_F(CmRig, EventFilterTable)
{
    startUp();
    take(dmQueue);
    cm()->filterCount = 1;
    cm()->filterTable = (CmEventFilter *)sched_zalloc(sizeof(CmEventFilter));
    request(filter_addr(hfpAppQueue));
    std::vector<RigMsg> sent = take(dmQueue);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), OP_SET_EVENT_FILTER);
    dmStatus(DM_SET_EVENT_FILTER_CFM, 0);
    struct {
        const char *what;
        void *req;
        bool command;
        uint8_t result;
        PrimType answer;
    } steps[] = {
        {"same filter again", filter_addr(hfpAppQueue), false, 0, CM_EVENT_FILTER_ADDRESS_CFM},
        {"table full", nullptr, false, 33, CM_EVENT_FILTER_ALL_CFM},
        {"unknown clear selector", nullptr, false, 26, CM_EVENT_FILTER_CLEAR_CFM},
    };
    CmQueueReq *all = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
    all->type = CM_EVENT_FILTER_ALL_REQ;
    all->queueId = hfpAppQueue;
    steps[1].req = all;
    CmQueueU8Req *clr = (CmQueueU8Req *)sched_zalloc(sizeof(CmQueueU8Req));
    clr->type = CM_EVENT_FILTER_CLEAR_REQ;
    clr->queueId = hfpAppQueue;
    clr->value = 5;
    steps[2].req = clr;
    take(hfpAppQueue);
    for (auto &s : steps) {
        request(s.req);
        EXPECT_EQ(take(dmQueue).empty(), !s.command) << s.what;
        std::vector<RigMsg> a = take(hfpAppQueue);
        ASSERT_EQ(a.size(), 1u) << s.what;
        EXPECT_EQ(a[0].type(), s.answer) << s.what;
        EXPECT_EQ(a[0].as<CmResultCfm>()->result, s.result) << s.what;
        EXPECT_EQ(cm()->dmLockHeld, 0) << s.what;
    }
}

// Test mode: the DM lock is released after the last answer, and a failed
// sequence leaves test mode.
TEST_F(CmRig, DutSequenceReleasesTheLock)
{
    struct {
        const char *what;
        uint8_t filterStatus, scanStatus, dutStatus;
        uint8_t lastStep;
        uint8_t result;
        uint8_t testModeAfter;
    } cases[] = {
        {"all steps", 0, 0, 0, 3, 0, 1},
        {"filter refused", 0x0C, 0, 0, 1, 20, 0},
        {"scan enable refused", 0, 0x03, 0, 2, 30, 0},
        {"test mode refused", 0, 0, 0x1F, 3, 31, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startUp();
        take(dmQueue);
        CmQueueReq *r = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
        r->type = CM_ENABLE_DUT_MODE_REQ;
        r->queueId = hfpAppQueue;
        request(r);
        EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_SET_EVENT_FILTER});
        dmStatus(DM_SET_EVENT_FILTER_CFM, c.filterStatus);
        if (c.lastStep > 1) {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_WRITE_SCAN_ENABLE});
            dmStatus(DM_WRITE_SCAN_ENABLE_CFM, c.scanStatus);
        }
        if (c.lastStep > 2) {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_ENABLE_DUT});
            dmStatus(DM_ENABLE_DUT_MODE_CFM, c.dutStatus);
        }
        std::vector<RigMsg> a = take(hfpAppQueue);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].as<CmEnableDutModeCfm>()->step, c.lastStep);
        EXPECT_EQ(a[0].as<CmEnableDutModeCfm>()->result, c.result);
        EXPECT_EQ(cm()->dmVar.testMode, c.testModeAfter);
        // A later DM-range request runs.
        CmQueueReq *next = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
        next->type = CM_READ_CLASS_OF_DEVICE_REQ;
        next->queueId = pbapAppQueue;
        request(next);
        EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_READ_CLASS_OF_DEVICE});
    }
}

} // namespace
