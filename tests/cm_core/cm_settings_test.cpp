// Controller settings: HCI-status maps, the version rule, event filters and
// the device-under-test sequence.
#include "drivers/profile_managers/connection_manager/cm_numbered_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "tests/cm_core/cm_rig.h"

#include <cstddef>
#include <cstring>

#include "stack/hci/hci_adapter.h"

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};

// Each row holds one HCI status in decimal and the CM result it gives in maps 1 to 10, so
// result[map - 1] belongs to map. Status 48 (0x30 in the tests below) shows how the maps differ:
// 62 in map 4, 26 in maps 5, 8 and 10, and 31 in the rest. Status 255 gets 31 in all ten. A change
// to a map can also move the results expected by the request tests further down.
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

// With version 1 the CM answers the clock read by itself with result 35: the address comes back,
// clock and accuracy stay zero, nothing goes to the device manager, and the DM lock is not left
// held.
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

// Builds a new request on each call, since posting hands the memory to the CM. Inquiry, autoAccept
// and address are fixed, so two calls describe the same filter, which the repeated-filter step of
// EventFilterTable relies on.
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
    // Two rounds, because the first must leave nothing behind: filterTable is still null after it
    // and the same request gets 31 again, with no device manager request in either round.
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

// Walks a table with room for a single filter. The first request uses up that room with a command
// that succeeds; the steps after it must be settled without a command: the same filter gives 0, a
// different one 33 because the table is full, and clear selector 5 gives 26.
TEST_F(CmRig, EventFilterTable)
{
    startUp();
    take(dmQueue);
    // Setting count and table by hand replaces the vendor exchange that would report the room,
    // which the echoing channel cannot supply.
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
    // Discards the first request's confirmation; without this the first step would find two
    // answers and fail the size check.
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
    // lastStep is the step whose answer ends the sequence: 1 the event filter, 2 scan enable, 3
    // test mode. A refusal reaches the requester as a mapped result, such as 0x0C (12) giving 20
    // and 0x03 giving 30, and testModeAfter is 1 only when all three steps succeed.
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
        // Each case gets a fresh CM, because a completed sequence leaves testMode set. The
        // fixture's own SetUp is undone first and its TearDown closes the last case, so the calls
        // stay paired.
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
        // Had the lock stayed held, this request would wait and the list would be empty. Had a
        // refused sequence gone on, its next command would appear here beside the class read.
        EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_READ_CLASS_OF_DEVICE});
    }
}


// A refused read of page 1 is replaced by the plain remote-features read, and the requester gets
// that answer as page 0 with maxPage 0 and result 0, so the failure of the first read does not
// reach it. The DM lock must be free once both reads are over.
TEST_F(CmRig, RemoteExtFeaturesFallBackToPageZero)
{
    startUp();
    take(dmQueue);
    cm()->version = 4;
    CmReadRemoteExtFeaturesReq *r = (CmReadRemoteExtFeaturesReq *)sched_zalloc(sizeof(CmReadRemoteExtFeaturesReq));
    r->type = CM_READ_REMOTE_EXT_FEATURES_REQ;
    r->queueId = hfpAppQueue;
    r->page = 1;
    r->addr = P;
    request(r);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{0x7002});
    // An answer for another address is not the running read's.
    const BdAddr other = {0x1, 0x2, 0x3};
    // The foreign answer goes first, while the read is still outstanding, and must change nothing;
    // the one for P then triggers the fall-back. Status 0x1A is the HCI code for an unsupported
    // remote feature.
    for (const BdAddr *a : {&other, &P}) {
        DmReadRemoteExtFeaturesCfm *e = (DmReadRemoteExtFeaturesCfm *)sched_zalloc(sizeof(DmReadRemoteExtFeaturesCfm));
        e->type = DM_READ_REMOTE_EXT_FEATURES_CFM;
        e->status = 0x1A;
        e->addr = *a;
        dmRaw(e);
    }
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{0x041B}) << "one fall-back, for the kept address";
    DmReadRemoteFeaturesCfm *f = (DmReadRemoteFeaturesCfm *)sched_zalloc(sizeof(DmReadRemoteFeaturesCfm));
    f->type = DM_READ_REMOTE_FEATURES_CFM;
    f->addr = P;
    // Distinct bytes 0xA0 to 0xA7 let the check of features[7] against 0xA7 show that the last
    // byte arrived in its own place.
    for (int i = 0; i < 8; ++i)
        f->features[i] = (uint8_t)(0xA0 + i);
    dmRaw(f);
    std::vector<RigMsg> a = take(hfpAppQueue);
    ASSERT_EQ(a.size(), 1u);
    const CmReadRemoteFeaturesCfm *c = a[0].as<CmReadRemoteFeaturesCfm>();
    EXPECT_EQ(c->result, 0);
    EXPECT_EQ(c->page, 0);
    EXPECT_EQ(c->maxPage, 0);
    EXPECT_EQ(c->features[7], 0xA7);
    EXPECT_EQ(c->addr.lap, P.lap);
    EXPECT_EQ(cm()->dmLockHeld, 0);
}

// The CM keeps one map per requesting queue and sends the bitwise AND of them. In the first byte,
// hfpAppQueue's 0xF0 goes out as it is; pbapAppQueue's 0x3C then gives 0xF0 & 0x3C = 0x30; last,
// 0xFF replaces 0xF0 and 0xFF & 0x3C = 0x3C goes out. In the last byte bit 7 would be channel 79,
// beyond the channels 0 to 78, so 0xFF becomes 0x7F.
TEST_F(CmRig, AfhClassificationCombinesEveryRequester)
{
    startUp();
    take(dmQueue);
    struct {
        QueueId q;
        uint8_t first;
        uint8_t last;
        uint8_t sentFirst;
        uint8_t sentLast;
    } cases[] = {
        {hfpAppQueue, 0xF0, 0xFF, 0xF0, 0x7F}, // channel 79 is cleared
        {pbapAppQueue, 0x3C, 0x01, 0x30, 0x01},
        {hfpAppQueue, 0xFF, 0xFF, 0x3C, 0x01}, // the requester's entry is replaced
    };
    for (auto &c : cases) {
        CmSetAfhChannelClassReq *r = (CmSetAfhChannelClassReq *)sched_zalloc(sizeof(CmSetAfhChannelClassReq));
        r->type = CM_SET_AFH_CHANNEL_CLASS_REQ;
        r->queueId = c.q;
        memset(r->map, 0xFF, sizeof(r->map));
        r->map[0] = c.first;
        r->map[9] = c.last;
        request(r);
        std::vector<RigMsg> sent = take(dmQueue);
        ASSERT_EQ(sent.size(), 1u);
        const DmSetAfhChannelClassReq *d = sent[0].as<DmSetAfhChannelClassReq>();
        EXPECT_EQ(d->map[0], c.sentFirst);
        EXPECT_EQ(d->map[9], c.sentLast);
        // Each round is answered with a failure, yet the 0xF0 of the first still counts in the
        // second, so a requester's map is kept even when its command fails.
        dmStatus(DM_SET_AFH_CHANNEL_CLASS_CFM, 0x30);
        std::vector<RigMsg> a = take(c.q);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].as<CmResultCfm>()->result, 26); // status 48 by map 8
    }
}

// Runs without startUp, so the CM has had no vendor answer yet. An indication of type 0x1234,
// unlike the HCI_VENDOR_TYPE_UP that echoVendor sends, moves it on to its registration, which must
// be the only DM request so far.
TEST_F(CmRig, OtherVendorTypeRegistersWithTheDeviceManager)
{
    HciVendorDataInd *ind = (HciVendorDataInd *)sched_zalloc(sizeof(HciVendorDataInd));
    ind->type = 0x1234;
    ind->data = (uint8_t *)sched_zalloc(4);
    ind->length = 4;
    post(CLASS_VENDOR, ind);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_REGISTER_REQ});
}

// The pass-through requests: one DM request each, answered from its
// confirmation with the status mapped by the request's map, the address
// echoed, and the lock released.
TEST_F(CmRig, PassThroughRequests)
{
    startUp();
    take(dmQueue);
    struct Case {
        const char *what;
        PrimType request;
        size_t requestSize;
        bool withAddr; // the request carries the peer after its queue (offset 4)
        PrimType opcode;
        PrimType dmAnswer;
        uint8_t status;
        PrimType answer;
        size_t resultOffset;
        uint8_t result;
        int addrOffset; // -1: the answer carries no address
    };
    // The result follows from the status and the request's map: 0x30 is 26 for transmit power but
    // 62 for inquiry scan activity, and 0x11 is 31 for the afh assessment write but 32 for page
    // scan type. A new row pins down its map only with a status on which the maps differ.
    const Case cases[] = {
        {"scan enable read", CM_READ_SCAN_ENABLE_REQ, sizeof(CmQueueReq), false, 0x0C19, DM_READ_SCAN_ENABLE_CFM, 0x24,
         CM_READ_SCAN_ENABLE_CFM, offsetof(CmReadScanEnableCfm, result), 20, -1},
        {"transmit power", CM_READ_TX_POWER_LEVEL_REQ, sizeof(CmAddrLevelReq), true, 0x0C2D, DM_READ_TX_POWER_LEVEL_CFM,
         0x30, CM_READ_TX_POWER_LEVEL_CFM, offsetof(CmAddrValueCfm, result), 26, offsetof(CmAddrValueCfm, addr)},
        {"link quality", CM_READ_LINK_QUALITY_REQ, sizeof(CmAddrReq), true, 0x1403, DM_GET_LINK_QUALITY_CFM, 0x02,
         CM_READ_LINK_QUALITY_CFM, offsetof(CmAddrValueCfm, result), 28, offsetof(CmAddrValueCfm, addr)},
        {"rssi", CM_READ_RSSI_REQ, sizeof(CmAddrReq), true, 0x1405, DM_READ_RSSI_CFM, 0x03, CM_READ_RSSI_CFM,
         offsetof(CmAddrValueCfm, result), 30, offsetof(CmAddrValueCfm, addr)},
        {"class read", CM_READ_CLASS_OF_DEVICE_REQ, sizeof(CmQueueReq), false, OP_READ_CLASS_OF_DEVICE,
         DM_READ_CLASS_OF_DEVICE_CFM, 0x21, CM_READ_CLASS_OF_DEVICE_CFM, offsetof(CmReadClassOfDeviceCfm, result), 20,
         -1},
        {"afh assessment read", CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ, sizeof(CmQueueReq), false, 0x700E,
         DM_READ_AFH_ASSESSMENT_MODE_CFM, 0x0C, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM,
         offsetof(CmReadAfhAssessmentModeCfm, result), 20, -1},
        {"afh assessment write", CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ, sizeof(CmQueueU8Req), false, 0x700F,
         DM_WRITE_AFH_ASSESSMENT_MODE_CFM, 0x11, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, offsetof(CmResultCfm, result),
         31, -1},
        {"local extended features", CM_READ_LOCAL_EXT_FEATURES_REQ, sizeof(CmQueueU8Req), false, 0x7010,
         DM_READ_LOCAL_EXT_FEATURES_CFM, 0x02, CM_READ_LOCAL_EXT_FEATURES_CFM,
         offsetof(CmReadLocalExtFeaturesCfm, result), 28, -1},
        {"afh channel map", CM_READ_AFH_CHANNEL_MAP_REQ, sizeof(CmAddrReq), true, 0x7011, DM_READ_AFH_CHANNEL_MAP_CFM,
         0x27, CM_READ_AFH_CHANNEL_MAP_CFM, offsetof(CmReadAfhChannelMapCfm, result), 32,
         offsetof(CmReadAfhChannelMapCfm, addr)},
        {"page scan activity", CM_WRITE_PAGE_SCAN_ACTIVITY_REQ, sizeof(CmScanActivityReq), false,
         OP_WRITE_PAGE_SCAN_ACTIVITY, DM_WRITE_PAGE_SCAN_ACTIVITY_CFM, 0x12, CM_WRITE_PAGE_SCAN_ACTIVITY_CFM,
         offsetof(CmResultCfm, result), 62, -1},
        {"page scan type", CM_WRITE_PAGE_SCAN_TYPE_REQ, sizeof(CmQueueU8Req), false, OP_WRITE_PAGE_SCAN_TYPE,
         DM_WRITE_PAGE_SCAN_TYPE_CFM, 0x11, CM_WRITE_PAGE_SCAN_TYPE_CFM, offsetof(CmResultCfm, result), 32, -1},
        {"inquiry scan activity", CM_WRITE_INQUIRY_SCAN_ACTIVITY_REQ, sizeof(CmScanActivityReq), false,
         OP_WRITE_INQUIRY_SCAN_ACTIVITY, DM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM, 0x30, CM_WRITE_INQUIRY_SCAN_ACTIVITY_CFM,
         offsetof(CmResultCfm, result), 62, -1},
        {"inquiry scan type", CM_WRITE_INQUIRY_SCAN_TYPE_REQ, sizeof(CmQueueU8Req), false, OP_WRITE_INQUIRY_SCAN_TYPE,
         DM_WRITE_INQUIRY_SCAN_TYPE_CFM, 0x00, CM_WRITE_INQUIRY_SCAN_TYPE_CFM, offsetof(CmResultCfm, result), 0, -1},
        {"page timeout", CM_WRITE_PAGE_TIMEOUT_REQ, sizeof(CmWritePageTimeoutReq), false, OP_WRITE_PAGE_TIMEOUT,
         DM_WRITE_PAGE_TIMEOUT_CFM, 0x03, CM_WRITE_PAGE_TIMEOUT_CFM, offsetof(CmResultCfm, result), 30, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CmQueueReq *r = (CmQueueReq *)sched_zalloc(c.requestSize);
        r->type = c.request;
        r->queueId = hfpAppQueue;
        if (c.withAddr)
            ((CmAddrReq *)r)->addr = P;
        request(r);
        std::vector<RigMsg> sent = take(dmQueue);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type(), c.opcode);
        // An answer of another type does not end the request.
        dmStatus(c.dmAnswer == DM_READ_RSSI_CFM ? DM_GET_LINK_QUALITY_CFM : DM_READ_RSSI_CFM, 0);
        // The stray answer is the RSSI one, or link quality's when RSSI is the request under test.
        // It carries status 0, so a CM that accepted it would post an answer here.
        EXPECT_TRUE(take(hfpAppQueue).empty());
        DmAddrCfm *a = (DmAddrCfm *)sched_zalloc(256);
        a->type = c.dmAnswer;
        a->status = c.status;
        a->addr = P;
        dmRaw(a);
        std::vector<RigMsg> got = take(hfpAppQueue);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type(), c.answer);
        EXPECT_EQ(((const uint8_t *)got[0].payload)[c.resultOffset], c.result);
        if (c.addrOffset >= 0) {
            BdAddr echoed;
            memcpy(&echoed, (const uint8_t *)got[0].payload + c.addrOffset, sizeof(echoed));
            EXPECT_TRUE(deviceAddrEqual(&echoed, &P));
        }
        EXPECT_EQ(cm()->dmLockHeld, 0);
    }
}

} // namespace
