// Locks, restores and purges of the CM core.
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "drivers/profile_managers/connection_manager/cm_vendor.h"
#include "stack/hci/vendor_cmd_task.h"
#include "stack/l2cap/l2cap_prim.h"
#include "tests/cm_core/cm_rig.h"

namespace {

const BdAddr A = {0x111111, 0x11, 0x1111};
const BdAddr B = {0x222222, 0x22, 0x2222};

// The block has the size of CmScanActivityReq, although only the type and queue are set; whatever
// follows them reads as zero.
CmQueueReq *queue_req(PrimType type, QueueId q)
{
    CmQueueReq *r = (CmQueueReq *)sched_zalloc(sizeof(CmScanActivityReq));
    r->type = type;
    r->queueId = q;
    return r;
}

TEST_F(CmRig, RestoreWithNothingSavedLeavesTheLockFree)
{
    startUp();
    take(dmQueue);
    EXPECT_EQ(cm()->dmLockHeld, 0);
    // The save queue is empty at this point, so the restore has nothing to start and must not
    // leave the lock taken. The scan enable request after it proves this: it becomes the owner and
    // sends its command at once instead of being saved.
    request(queue_req(CM_DM_RESTORE_REQ, 0));
    EXPECT_EQ(cm()->dmLockHeld, 0);
    request(queue_req(CM_READ_SCAN_ENABLE_REQ, hfpAppQueue));
    EXPECT_EQ(cm()->dmLockHeld, 1);
    EXPECT_EQ(cm()->dmLockOwner, CM_READ_SCAN_ENABLE_REQ);
    EXPECT_EQ(dmTypes().size(), 1u);
}

TEST_F(CmRig, BackToBackRequestsRunOneAfterTheOther)
{
    startUp();
    take(dmQueue);
    // Posted together, before the CM runs.
    sched_post_message(cmQueue, CM_PRIM, queue_req(CM_READ_SCAN_ENABLE_REQ, hfpAppQueue));
    sched_post_message(cmQueue, CM_PRIM, queue_req(CM_READ_CLASS_OF_DEVICE_REQ, pbapAppQueue));
    // Both requests are already queued when the CM first runs. Only the first one's command may go
    // down; the second is saved until the DM lock is released.
    run();
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{0x0C19});
    DmReadScanEnableCfm *c = (DmReadScanEnableCfm *)sched_zalloc(sizeof(DmReadScanEnableCfm));
    c->type = DM_READ_SCAN_ENABLE_CFM;
    c->ret.value = 3;
    // This one confirm does two things in the same run: it answers the first requester and
    // releases the lock, which lets the saved class-of-device request send its command.
    dmRaw(c);
    std::vector<RigMsg> a = take(hfpAppQueue);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].as<CmReadScanEnableCfm>()->scanEnable, 3);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_READ_CLASS_OF_DEVICE});
}

TEST_F(CmRig, VendorLocksDuringStartup)
{
    uint16_t *cmd = cmVendorCommandBuild(CM_VND_GET, 5, 0x7003, 1, 1, nullptr, 0);
    CmVendorCommandReq *ch1 = cmBuildVendorCommandReq(hfpAppQueue, cmd);
    request(ch1);
    uint16_t *cmd2 = cmVendorCommandBuild(CM_VND_GET, 6, 0x7003, 1, 1, nullptr, 0);
    CmVendorCommandReq *ch2 = cmBuildVendorCommandReq(pbapAppQueue, cmd2);
    // The builder makes a first-channel request; changing the type alone moves it to the second
    // channel, which has its own message class and does not wait for start-up to end.
    ch2->type = CM_VENDOR_COMMAND_CH2_REQ;
    request(ch2);
    std::vector<RigMsg> v = take(vendorCmdQueue);
    // The start-up key request and the second channel's request; the first
    // channel's request waits for the end of start-up.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].cls, CLASS_VENDOR);
    EXPECT_EQ(v[1].cls, CLASS_VENDOR2);
    // take() has marked the start-up key request as taken. It is put back so that the rig can
    // still find and answer it when startUp() runs.
    for (RigMsg &m : g_rigRecorded)
        if (m.payload == v[0].payload)
            m.taken = false;
    startUp();
    std::vector<RigMsg> after = take(vendorCmdQueue);
    ASSERT_EQ(after.size(), 1u);
    // The very buffer built above arrives at the vendor task, so the pointer is compared rather
    // than the contents. The test must not free cmd after handing it over.
    EXPECT_EQ(after[0].as<VendorCmdMsg>()->data, (uint8_t *)cmd);
    // Put back once more, this time for echoVendor() to answer.
    for (RigMsg &m : g_rigRecorded)
        if (m.payload == after[0].payload)
            m.taken = false;
    echoVendor();
    std::vector<RigMsg> cfm = take(hfpAppQueue);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].type(), CM_VENDOR_COMMAND_CFM);
    EXPECT_EQ(cfm[0].as<CmVendorCommandCfm>()->length, 16);
    EXPECT_EQ(cm()->vendorLockHeld, 0);
}

TEST_F(CmRig, DmSavePurgeRemovesOnlyTheFirstMatch)
{
    // During start-up every DM-range request is saved.
    request(cmBuildReadRemoteNameReq(hfpAppQueue, A));
    request(cmBuildReadRemoteNameReq(hfpAppQueue, B));
    request(cmBuildReadRemoteNameReq(hfpAppQueue, A));
    // A purge matches only when type, queue and address all agree: the first call differs in type,
    // the second in queue, and both leave the queue as it was.
    EXPECT_FALSE(cmDmSavePurge(cm(), CM_ROLE_DISCOVERY_REQ, hfpAppQueue, &A));
    EXPECT_FALSE(cmDmSavePurge(cm(), CM_READ_REMOTE_NAME_REQ, pbapAppQueue, &A));
    EXPECT_TRUE(cmDmSavePurge(cm(), CM_READ_REMOTE_NAME_REQ, hfpAppQueue, &A));
    MsgClass cls;
    void *p;
    ASSERT_TRUE(msgSaveQueueTake(&cm()->dmSaveQueue, &cls, &p));
    // The saved order was A, B, A. Finding B in front and one A behind it shows that the earlier A
    // was removed and the later one kept its place. Requests taken from the queue belong to the
    // test, which frees them.
    EXPECT_EQ(((CmAddrReq *)p)->addr.lap, B.lap);
    cmFreeDownPrim(p);
    ASSERT_TRUE(msgSaveQueueTake(&cm()->dmSaveQueue, &cls, &p));
    EXPECT_EQ(((CmAddrReq *)p)->addr.lap, A.lap);
    cmFreeDownPrim(p);
    EXPECT_FALSE(msgSaveQueueTake(&cm()->dmSaveQueue, &cls, &p));
}

TEST_F(CmRig, ServiceSavePurgeByType)
{
    uint32_t uuid = 0x1101;
    request(cmBuildSdcRfcSearchReq(hfpAppQueue, A, &uuid, 1, 7));
    request(cmBuildL2caConnectReq(hfpAppQueue, A, 0x19, 0x19, 0));
    request(cmBuildSdcSearchReq(hfpAppQueue, B, &uuid, 1));
    // Starts at 0 so that the 0xFF expected from the first case on must have been written by the
    // purge, even when it finds nothing.
    uint8_t tag = 0;
    struct {
        uint16_t type;
        uint16_t queue;
        const BdAddr *addr;
        uint16_t key2;
        bool removed;
        uint8_t tag;
    } cases[] = {
        {CM_SDC_SEARCH_REQ, hfpAppQueue, &A, 0, false, 0xFF},
        {CM_L2CA_CONNECT_REQ, hfpAppQueue, &A, 0x17, false, 0xFF},
        {CM_L2CA_CONNECT_REQ, hfpAppQueue, &A, 0x19, true, 0xFF},
        {CM_SDC_RFC_SEARCH_REQ, pbapAppQueue, &A, 0, false, 0xFF},
        {CM_SDC_RFC_SEARCH_REQ, hfpAppQueue, &A, 0, true, 7},
        {CM_SDC_SEARCH_REQ, hfpAppQueue, &B, 0, true, 0xFF},
        {CM_SDC_SEARCH_REQ, hfpAppQueue, &B, 0, false, 0xFF},
    };
    // The cases work down one queue of three saved requests, so their order matters. The L2CAP
    // request was saved with 0x19, so key2 0x17 misses it and 0x19 removes it. Only the RFCOMM
    // search hands back a tag, the 7 it was built with; other removals give 0xFF like a miss. The
    // last case repeats the one before it and fails because that request is gone.
    for (auto &c : cases) {
        EXPECT_EQ(cmServiceSavePurge(cm(), c.type, c.queue, c.addr, 0, c.key2, &tag), c.removed) << c.type;
        EXPECT_EQ(tag, c.tag) << c.type;
    }
    EXPECT_EQ(cm()->serviceSaveQueue, nullptr);
}

TEST_F(CmRig, AclLossPurgeDropsHeldIndicationsOfThatDevice)
{
    struct RfcMuxInd {
        PrimType type;
        uint16_t queue;
        uint8_t mux;
        uint8_t channel;
    };
    // Entries go directly into the save queue, so nothing but the purge itself decides what
    // remains.
    auto save = [&](MsgClass cls, void *p) { msgSaveQueuePut(&cm()->serviceSaveQueue, cls, p); };
    L2caConnectInd *ia = (L2caConnectInd *)sched_zalloc(sizeof(L2caConnectInd));
    ia->type = L2CA_CONNECT_IND;
    ia->addr = A;
    save(CLASS_L2CAP, ia);
    L2caConnectInd *ib = (L2caConnectInd *)sched_zalloc(sizeof(L2caConnectInd));
    ib->type = L2CA_CONNECT_IND;
    ib->addr = B;
    save(CLASS_L2CAP, ib);
    RfcMuxInd *est = (RfcMuxInd *)sched_zalloc(sizeof(RfcMuxInd));
    est->type = 14; // establish, multiplexer without a slot
    est->mux = 9;
    save(CLASS_RFCOMM, est);
    save(CM_PRIM, cmBuildReadLocalBdAddrReq(hfpAppQueue));
    // Of the four entries, the connect indication of A and the establish indication for
    // multiplexer 9 go. The indication of B and the application's request stay, in their saved
    // order.
    cmServiceAclLossPurge(cm(), &A);
    MsgClass cls;
    void *p;
    ASSERT_TRUE(msgSaveQueueTake(&cm()->serviceSaveQueue, &cls, &p));
    EXPECT_EQ(p, ib);
    pfree(p);
    ASSERT_TRUE(msgSaveQueueTake(&cm()->serviceSaveQueue, &cls, &p));
    EXPECT_EQ(cls, CM_PRIM);
    // Requests are released with cmFreeDownPrim, which also covers buffers a request may own; the
    // plain indication above needs only pfree.
    cmFreeDownPrim(p);
    EXPECT_FALSE(msgSaveQueueTake(&cm()->serviceSaveQueue, &cls, &p));
}

TEST_F(CmRig, UnknownTypesAndClassesAreFreed)
{
    startUp();
    CmTypeOnly *odd = (CmTypeOnly *)sched_zalloc(sizeof(CmTypeOnly));
    odd->type = 0x9000;
    request(odd);
    // The first message has a known class but an unknown type; this one has an unknown class, so
    // its payload is never looked up by type.
    post(0x0777, sched_zalloc(8));
    EXPECT_EQ(cm()->dmLockHeld, 0); // nothing changed (leaks are checked by the sanitizer build)
}

} // namespace

namespace {

// Requests still saved when the task ends go with the buffers they own (the
// sanitizer build checks for leaks).
TEST_F(CmRig, EndingFreesSavedRequestsWithTheirBuffers)
{
    const uint8_t mfr[4] = {1, 2, 3, 4};
    uint32_t uuids[2] = {0x1101, 0x1112};
    // One request for each of the three save queues, in the order DM, service and vendor. Start-up
    // has not finished, so they are all held back, and the test ends with them still saved.
    request(cmBuildWriteEirReq(hfpAppQueue, 1, 4, mfr));
    request(cmBuildRegisterReq(hfpAppQueue, uuids, 2));
    request(cmBuildVendorCommandReq(hfpAppQueue, cmVendorCommandBuild(CM_VND_GET, 9, 0x7003, 1, 1, nullptr, 0)));
    EXPECT_NE(cm()->dmSaveQueue, nullptr);
    EXPECT_NE(cm()->serviceSaveQueue, nullptr);
    EXPECT_NE(cm()->vendorSaveQueue, nullptr);
}

} // namespace
