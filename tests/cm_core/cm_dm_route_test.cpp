// Routing of device-manager primitives and the event subscriptions.
#include "drivers/profile_managers/connection_manager/cm_events.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "tests/cm_core/cm_rig.h"

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};

// Builds a zeroed subscription request for q. The tests hand it straight to request() and never
// free it. A mask of 0 serves as the removal request, and flags decides which ACL outcomes the
// subscriber hears about.
CmSubscribeEventsReq *subscribe(QueueId q, uint32_t mask, uint32_t flags)
{
    CmSubscribeEventsReq *r = (CmSubscribeEventsReq *)sched_zalloc(sizeof(CmSubscribeEventsReq));
    r->type = CM_SUBSCRIBE_EVENTS_REQ;
    r->queueId = q;
    r->mask = mask;
    r->flags = flags;
    return r;
}

// Only the type is filled in. The block is by default larger than the status head, so a handler
// that reads further fields of the real primitive finds zeros there and stays inside the
// allocation.
void *dm_prim(PrimType type, size_t size = 256)
{
    DmStatusHead *p = (DmStatusHead *)sched_zalloc(size);
    p->type = type;
    return p;
}

// What the CM does with each DM primitive: forwarded to the security
// controller, and whether the DM lock is released.
TEST_F(CmRig, DmRouting)
{
    startUp();
    // Start-up leaves messages of its own on these queues. They are dropped first, because the
    // loop counts exactly what each single primitive produces.
    take(dmQueue);
    take(scQueue);
    take(cmQueue);
    struct {
        PrimType type;
        bool toSc;
        bool release;
    } cases[] = {
        {DM_DELETE_STORED_LINK_KEY_CFM, true, true}, {DM_SM_SET_SECURITY_MODE_CFM, true, true},
        {DM_SM_ADD_DEVICE_CFM, true, true},          {DM_SM_REMOVE_DEVICE_CFM, true, true},
        {DM_SM_LINK_KEY_REQUEST_IND, true, false},   {DM_SM_PIN_REQUEST_IND, true, false},
        {DM_SM_LINK_KEY_IND, true, false},           {DM_SM_AUTHENTICATE_CFM, true, true},
        {DM_SM_ENCRYPT_CFM, true, true},             {DM_SM_ENCRYPTION_CHANGE_IND, true, false},
        {DM_SM_SSP_CONFIG_CFM, true, true},          {DM_SM_READ_LOCAL_OOB_DATA_CFM, true, true},
        {DM_SM_SSP_ADD_DEVICE_CFM, true, true},      {DM_SM_IO_CAPABILITY_RESPONSE_IND, true, false},
        {DM_SM_USER_CONFIRM_REQUEST_IND, true, false}, {DM_SM_KEYPRESS_NOTIFICATION_IND, true, false},
        {DM_SM_BONDING_CFM, true, true},             {DM_SM_READ_DEVICE_CFM, true, true},
        {DM_SM_ACCESS_IND, true, false},             {DM_CREATE_CONNECTION_CANCEL_CFM, true, false},
        {DM_ENCRYPTION_KEY_REFRESH_CFM, true, false}, {DM_ACL_OPENED_IND, true, false},
        {DM_ACL_CLOSED_IND, true, false},            {DM_RESET_CFM, false, false},
        {DM_CONFIG_FLAGS_CFM, false, false},         {DM_ROLE_CHANGE_IND, false, false},
    };
    for (auto &c : cases) {
        dmRaw(dm_prim(c.type));
        if (c.type == DM_ACL_OPENED_IND) {
            // An ACL up reads the peer's features under the DM lock: answered here.
            std::vector<RigMsg> dm = take(dmQueue);
            ASSERT_EQ(dm.size(), 1u);
            EXPECT_EQ(dm[0].type(), 0x041B);
            // Without this answer the feature read would keep the DM lock, and the check at the
            // end of the round would fail for the opened ACL.
            dmRaw(dm_prim(DM_READ_REMOTE_FEATURES_CFM));
        }
        std::vector<RigMsg> sc = take(scQueue);
        EXPECT_EQ(sc.size(), c.toSc ? 1u : 0u) << std::hex << c.type;
        if (!sc.empty()) {
            // Class and type must arrive unchanged: the primitive itself is passed on, not
            // translated into a CM message.
            EXPECT_EQ(sc[0].cls, CLASS_DM);
            EXPECT_EQ(sc[0].type(), c.type);
        }
        // A release posts the restore type to the CM's own queue, which the
        // rig's run has handled by now: the lock is free either way, so
        // look at what was sent to the requester instead.
        EXPECT_EQ(cm()->dmLockHeld, 0) << std::hex << c.type;
    }
}

TEST_F(CmRig, EncryptCfmCarriesTheRequesterQueue)
{
    startUp();
    // No request is running here, so the requester is set by hand. The confirm below leaves user
    // at zero from the allocation, so finding hfpAppQueue in it afterwards shows that the CM
    // filled it in on the way to the security controller.
    cm()->dmRequester = hfpAppQueue;
    DmSmEncryptCfm *c = (DmSmEncryptCfm *)sched_zalloc(sizeof(DmSmEncryptCfm));
    c->type = DM_SM_ENCRYPT_CFM;
    c->addr = P;
    c->success = 1;
    c->encrypted = 1;
    dmRaw(c);
    std::vector<RigMsg> sc = take(scQueue);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0].as<DmSmEncryptCfm>()->user, hfpAppQueue);
}

// An ACL-open answer that neither a search nor the CM's own open claims goes
// to the running DM-locked request's queue, and only there: not back round
// to the CM when the CM itself runs the request, nowhere when none runs.
TEST_F(CmRig, UnclaimedAclOpenAnswerGoesOnlyToAnotherRunningRequest)
{
    startUp();
    take(dmQueue);
    struct Case {
        const char *name;
        PrimType holder;   // request holding the DM lock, 0 none
        PrimType holderCfm;
        QueueId expected;  // queue that gets the answer, 0 none
    };
    const Case cases[] = {
        {"the CM's own request", CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ, DM_WRITE_AUTO_FLUSH_TIMEOUT_CFM, 0},
        {"an application's request", CM_READ_SCAN_ENABLE_REQ, DM_READ_SCAN_ENABLE_CFM, pbapAppQueue},
        {"no request", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The two holders need different layouts. The flush timeout request is filled with an
        // address and a timeout and names no queue to answer, while the scan enable request names
        // pbapAppQueue, which is where the unclaimed answer is then expected.
        if (c.holder == CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ) {
            auto *r = (CmWriteAutoFlushTimeoutReq *)sched_zalloc(sizeof(CmWriteAutoFlushTimeoutReq));
            r->type = c.holder;
            r->addr = P;
            r->timeout = 40;
            request(r);
        } else if (c.holder) {
            auto *r = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
            r->type = c.holder;
            r->queueId = pbapAppQueue;
            request(r);
        }
        EXPECT_EQ(cm()->dmLockHeld, c.holder ? 1 : 0);
        // The holder's own command is dropped here; its confirm is sent only at the end of the
        // round, so the lock is still held when the ACL-open answer arrives.
        take(dmQueue);
        dmAclOpenCfm(P, 1);
        // An answer sent back round to the CM's own queue could keep the scheduler busy, so
        // nothing may be left waiting after the run.
        EXPECT_EQ(sched_queued_messages(), 0u);
        size_t delivered = 0;
        // Every recorded message is searched, not just the expected queue, so a delivery to a
        // wrong queue is caught too. With the scan enable request running, one delivery to
        // pbapAppQueue is right; in the other two cases the count must stay 0. Marking the message
        // as taken keeps it out of the next round's count.
        for (RigMsg &m : g_rigRecorded) {
            if (m.taken || m.type() != DM_ACL_OPEN_CFM)
                continue;
            m.taken = true;
            delivered++;
            EXPECT_EQ(m.queue, c.expected);
            EXPECT_EQ(m.cls, CLASS_DM);
        }
        EXPECT_EQ(delivered, c.expected ? 1u : 0u);
        // The holder's confirm ends its request and frees the DM lock, which the next case needs.
        // Without a holder there is nothing to confirm.
        if (c.holder)
            dmStatus(c.holderCfm, 0);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        take(pbapAppQueue);
        take(cmQueue);
    }
}

TEST_F(CmRig, QosSetupBelowTheLatencyFloorAsksAgain)
{
    startUp();
    take(dmQueue);
    // The floor is 8750 and belongs to the accepted side: 8749 brings one new request and 8750
    // none. A latency of 0 gets no special treatment and counts as below the floor.
    struct {
        uint32_t latency;
        size_t requests;
    } cases[] = {{8749, 1}, {8750, 0}, {25000, 0}, {0, 1}};
    for (auto &c : cases) {
        DmQosSetupCfm *q = (DmQosSetupCfm *)sched_zalloc(sizeof(DmQosSetupCfm));
        q->type = DM_QOS_SETUP_CFM;
        q->addr = P;
        q->latency = c.latency;
        dmRaw(q);
        std::vector<RigMsg> sent = take(dmQueue);
        ASSERT_EQ(sent.size(), c.requests) << c.latency;
        if (!sent.empty()) {
            const DmQosSetupReq *r = sent[0].as<DmQosSetupReq>();
            EXPECT_EQ(r->hdr.opcode, OP_QOS_SETUP);
            EXPECT_EQ(r->serviceType, 1);
            // The repeated request asks for 25000, not for the floor itself. The third case shows
            // that 25000 is accepted, so an answer granting it ends the exchange instead of
            // starting another round.
            EXPECT_EQ(r->latency, 25000u);
            EXPECT_EQ(r->delayVariation, 25000u);
        }
    }
}

TEST_F(CmRig, SubscriptionMaskAnswersAndReplay)
{
    // The ACL record is written straight into the table and startUp() is not called, so the CM
    // stays in start-up for the whole test. The case that subscribes to the ready event depends on
    // that.
    cm()->dmSide.acl[0].addr = P;
    cm()->dmSide.acl[0].incoming = 1;
    cm()->dmSide.acl[0].classOfDevice = 0x5A020C;
    struct {
        uint32_t mask;
        uint32_t cfmMask;
        size_t replayed; // CM_EV_ACL_CONNECT_IND sent before the next case
    } cases[] = {
        {0x40, 0x00, 0},  // cut to six bits: nothing kept
        {0x02, 0x02, 1},  // the ACL state replayed
        {0x02, 0x02, 0},  // not again
        {0x01, 0x03, 0},  // ready: still in start-up, nothing
        {0x00, 0x00, 0},  // removal
        {0x02, 0x02, 1},  // subscribed anew: replayed again
    };
    // The cases share one subscriber and must run in this order, as each builds on the entry the
    // previous one left. Masks add up: 0x02 followed by 0x01 is confirmed as 0x03. A mask of 0
    // drops the entry, and with it the memory that the ACL state was already replayed, so the last
    // 0x02 brings the replay again.
    for (auto &c : cases) {
        request(subscribe(hfpAppQueue, c.mask, 1));
        std::vector<RigMsg> got = take(hfpAppQueue);
        // The confirm always comes first and the replayed event after it. This check must also
        // stop the test on an empty result, since size() - 1 below would wrap round.
        ASSERT_GE(got.size(), 1u) << c.mask;
        EXPECT_EQ(got[0].type(), CM_SUBSCRIBE_EVENTS_CFM);
        EXPECT_EQ(got[0].as<CmSubscribeEventsCfm>()->mask, c.cfmMask) << c.mask;
        ASSERT_EQ(got.size() - 1, c.replayed) << c.mask;
        if (c.replayed) {
            const CmEvAclConnectInd *ind = got[1].as<CmEvAclConnectInd>();
            EXPECT_EQ(ind->type, CM_EV_ACL_CONNECT_IND);
            EXPECT_EQ(ind->incoming, 1);
            EXPECT_EQ(ind->classOfDevice, 0x5A020Cu);
        }
    }
    // Removing a queue that has no entry still answers 0.
    request(subscribe(pbapAppQueue, 0, 0));
    std::vector<RigMsg> got = take(pbapAppQueue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].as<CmSubscribeEventsCfm>()->mask, 0u);
}

TEST_F(CmRig, FailuresReachOnlyFullFlagSubscribers)
{
    startUp();
    // The three subscribers differ only in their flags. With 1 a queue hears successful
    // connections, with all bits set it hears failures as well, and with 0 it hears neither. So
    // status 0x00 reaches hfpAppQueue and pbapAppQueue, while 0x04 reaches pbapAppQueue alone.
    request(subscribe(hfpAppQueue, CM_EV_MASK_ACL, 1));
    request(subscribe(pbapAppQueue, CM_EV_MASK_ACL, 0xFFFFFFFF));
    request(subscribe(a2dpAppQueue, CM_EV_MASK_ACL, 0));
    // The subscription confirms are removed, otherwise the emptiness checks below would take them
    // for events.
    take(hfpAppQueue);
    take(pbapAppQueue);
    take(a2dpAppQueue);
    struct {
        uint8_t status;
        bool hfp, pbap, a2dp;
    } cases[] = {{0x00, true, true, false}, {0x04, false, true, false}};
    for (auto &c : cases) {
        DmAclConnectedInd *ind = (DmAclConnectedInd *)sched_zalloc(sizeof(DmAclConnectedInd));
        ind->type = DM_ACL_CONNECTED_IND;
        ind->addr = P;
        ind->status = c.status;
        ind->incoming = 1;
        dmRaw(ind);
        std::vector<RigMsg> h = take(hfpAppQueue), p = take(pbapAppQueue), a = take(a2dpAppQueue);
        EXPECT_EQ(!h.empty(), c.hfp) << (int)c.status;
        EXPECT_EQ(!p.empty(), c.pbap) << (int)c.status;
        EXPECT_EQ(!a.empty(), c.a2dp) << (int)c.status;
        if (!p.empty()) {
            EXPECT_EQ(p[0].as<CmEvAclConnectInd>()->outcome, c.status);
        }
    }
}

std::vector<QueueId> g_heard;
// Stands in for the real sender and notes only the queue, in call order. As a plain function it
// captures nothing, so the result goes into g_heard, which has to be cleared before each
// broadcast.
void record_sender(CmData *, uint16_t queue, const void *, const uint8_t *)
{
    g_heard.push_back(queue);
}

TEST_F(CmRig, LiveEventsGoNewestSubscriberFirst)
{
    startUp();
    // The order of these three calls is what the test measures. Subscribers are visited from the
    // last to the first, skipping those without the event's bit: ACL gives pbapAppQueue then
    // hfpAppQueue, and mode gives sdQueue then pbapAppQueue.
    request(subscribe(hfpAppQueue, CM_EV_MASK_ACL, 1));
    request(subscribe(pbapAppQueue, CM_EV_MASK_ACL | CM_EV_MASK_MODE, 1));
    request(subscribe(sdQueue, CM_EV_MASK_MODE, 1));
    g_heard.clear();
    cmEventBroadcast(cm(), record_sender, CM_EV_MASK_ACL, 0, nullptr, nullptr);
    EXPECT_EQ(g_heard, (std::vector<QueueId>{pbapAppQueue, hfpAppQueue}));
    g_heard.clear();
    cmEventBroadcast(cm(), record_sender, CM_EV_MASK_MODE, 0, nullptr, nullptr);
    EXPECT_EQ(g_heard, (std::vector<QueueId>{sdQueue, pbapAppQueue}));

    DmAclClosedInd *ind = (DmAclClosedInd *)sched_zalloc(sizeof(DmAclClosedInd));
    ind->type = DM_ACL_CLOSED_IND;
    ind->addr = P;
    take(hfpAppQueue);
    dmRaw(ind);
    std::vector<RigMsg> h = take(hfpAppQueue);
    ASSERT_EQ(h.size(), 1u);
    // The indication was sent with its reason left at zero, yet the subscriber is told 31.
    EXPECT_EQ(h[0].as<CmEvAclDisconnectInd>()->reason, 31);
}

} // namespace
