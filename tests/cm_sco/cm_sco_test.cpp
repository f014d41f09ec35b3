// SCO on profile links: the parameter sets tried in turn, the refusals, the
// answer to a device's offer and the release.
#include "tests/cm_sco/sco_rig.h"

#include <cstring>

#include "stack/hci/vendor_cmd_task.h"

namespace {

// Follows an SCO link through its life: the list of packet types is split into variants, a set-up
// tries them one by one, and the link is recorded, reported and released. The tests send requests
// as the hands-free application and answer as the controller. Three places have to agree
// throughout: the slot table, the SCO part of the profile link and the DM lock. A slot goes from
// free to reserved to the real handle, and a failure must undo this. Indexes given to the
// application are one higher than table positions.
TEST_F(ScoRig, PacketTypeVariantsFollowBothSidesFeatures)
{
    uint8_t noEdr2[8];
    memset(noEdr2, 0xFF, sizeof noEdr2);
    // Feature bit 45 is bit 5 of byte 5, so this clears 0x20 there. Bit 31 below is bit 7 of byte
    // 3.
    noEdr2[45 / 8] &= (uint8_t) ~(1u << (45 % 8));
    uint8_t noEsco[8];
    memset(noEsco, 0xFF, sizeof noEsco);
    noEsco[31 / 8] &= (uint8_t) ~(1u << (31 % 8));
    struct {
        const char *name;
        uint32_t packetTypes;
        const uint8_t *peer; // null: every feature
        std::vector<uint16_t> variants;
    } rows[] = {
        {"EV3, HV3 and 2-EV3 allowed", 0x038C, nullptr, {0x0380, 0x03C8, 0x03C4}},
        {"peer without 2 Mb/s eSCO", 0x038C, noEdr2, {0x03C8, 0x03C4}},
        {"peer without EV3", 0x038C, noEsco, {0x0380, 0x03C4}},
        {"every EDR type allowed, HV1 only", 0x0001, nullptr, {0x01C0, 0x02C0, 0x0340, 0x0380, 0x03C1}},
        {"nothing usable", 0x03C0, nullptr, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        acl(kPhone, 0, r.peer);
        ScoParamEntry *list = nullptr;
        uint16_t used = 0, total = 0;
        cmScoParamListAlloc(&list, &used, &total, 1);
        // In the packet types the bits of 0x03C0 forbid the EDR types, while the low bits allow
        // the others. 0x038C has 0x0040 clear, so 2-EV3 is allowed, and adds 8 for EV3 and 4 for
        // HV3. Each variant allows just one type: 0x0380 for 2-EV3, 0x03C8 for EV3 and 0x03C4 for
        // HV3.
        cmScoParamListAdd(list, &used, r.packetTypes, 8000, 8000, 13, 0x0060, 2);
        CmScoVariantList *out = nullptr;
        EXPECT_EQ(cmScoVariantListBuild(cm(), list, used, &kPhone, &out), r.variants.empty() ? 0 : 1);
        std::vector<uint16_t> got;
        ScoParamEntry e;
        // The current variant is read before moving on, so the first one is not skipped. Comparing
        // the collected list checks the order as well, which is the order of the later tries.
        for (bool more = cmScoCurrentVariant(out, &e); more; more = cmScoNextVariant(out, &e))
            got.push_back((uint16_t)e.packetTypes);
        EXPECT_EQ(got, r.variants);
        cmScoVariantListFree(&out);
    }
}

TEST_F(ScoRig, SetUpWalksTheVariantsUntilOneConnects)
{
    CmSubscribeEventsReq *sub = (CmSubscribeEventsReq *)sched_zalloc(sizeof *sub);
    sub->type = CM_SUBSCRIBE_EVENTS_REQ;
    sub->queueId = sppAppQueue;
    sub->mask = CM_EV_MASK_SYNC;
    // Two tries fail before one connects, so with this flag the subscriber must see exactly one
    // event.
    sub->flags = 1; // successes only
    request(sub);
    // Discards whatever the subscription itself sent, so that it is not mixed up with the event
    // expected later.
    take(sppAppQueue);
    acl(kPhone);
    rfcLink(0, kPhone);
    // Index 0xFF asks for any free slot. The table is empty, so position 0 is taken and reported
    // as index 1.
    scoConnect({0x038C}, 0xFF);
    const DmSyncConnectReq *r = syncConnectReq();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->packetTypes, 0x0380);
    EXPECT_EQ(r->maxLatency, 13);
    EXPECT_EQ(r->retxEffort, 2);
    // The slot is marked before a handle exists, and it stays reserved over the failed tries.
    EXPECT_EQ(cm()->scoVar.table[0], CM_SCO_TABLE_RESERVED);
    syncConnectCfm(DM_SYNC_CONNECT_CFM, 0x0D, 0);
    r = syncConnectReq();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->packetTypes, 0x03C8);
    syncConnectCfm(DM_SYNC_CONNECT_CFM, 0x0D, 0);
    r = syncConnectReq();
    ASSERT_NE(r, nullptr);
    // A plain SCO type runs with fixed values whatever the entry holds.
    EXPECT_EQ(r->packetTypes, 0x03C4);
    EXPECT_EQ(r->txBandwidth, 8000u);
    EXPECT_EQ(r->rxBandwidth, 8000u);
    // The earlier tries carried latency 13 and effort 2 from the entry; for HV3 they become 5 and
    // 0.
    EXPECT_EQ(r->maxLatency, 5);
    EXPECT_EQ(r->retxEffort, 0);
    EXPECT_EQ(r->voiceSetting, 0x0060);
    // Refused variants are kept from the application, and the lock stays held over all three
    // tries.
    EXPECT_TRUE(upOf(CM_RFC_SCO_CONNECT_CFM).empty());
    EXPECT_FALSE(dmLockFree());
    syncConnectCfm(DM_SYNC_CONNECT_CFM, 0, 0x0101);
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    const CmRfcScoConnectCfm *cfm = c[0].as<CmRfcScoConnectCfm>();
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->handle, 0x0101);
    EXPECT_EQ(cfm->index, 1);
    EXPECT_EQ(cfm->link.linkType, 2);
    EXPECT_EQ(cfm->link.txInterval, 12);
    EXPECT_EQ(cfm->kind, 2);
    EXPECT_EQ(cm()->scoVar.table[0], 0x0101);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.handle, 0x0101);
    std::vector<RigMsg> ev = upOf(CM_EV_SYNC_CONNECT_IND, sppAppQueue);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].as<CmEvSyncConnectInd>()->handle, 0x0101);
    EXPECT_EQ(ev[0].as<CmEvSyncConnectInd>()->params.packetTypes, 0x03C4);
    EXPECT_TRUE(dmLockFree());
}

// Status 0x0D moves on to the next variant, while 0x04, 0x02 and 0x0A end the set-up although
// variants are left. The result comes from the status of the last try, so 0x0D, 0x0D, 0x1A is
// reported as 32 and not as 9.
TEST_F(ScoRig, FailedTriesEndByStatus)
{
    struct {
        const char *name;
        std::vector<uint8_t> statuses; // answers to the tries in turn
        uint8_t result;
        uint16_t hciStatus;
    } rows[] = {
        {"page timeout ends at once", {0x04}, 9, 0x04},
        {"no link ends at once", {0x02}, 9, 0x02},
        {"every variant refused", {0x0D, 0x0D, 0x0D}, 9, 0x0D},
        {"last status mapped", {0x0D, 0x0D, 0x1A}, 32, 0x1A},
        {"limited resources mapped at once", {0x0A}, 10, 0x0A},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        acl(kPhone);
        rfcLink(0, kPhone);
        scoConnect({0x038C}, 2);
        for (uint8_t s : row.statuses) {
            ASSERT_NE(syncConnectReq(), nullptr);
            syncConnectCfm(DM_SYNC_CONNECT_CFM, s, 0);
        }
        // For the rows with one status this proves the early end, since two variants were still
        // untried.
        EXPECT_EQ(syncConnectReq(), nullptr);
        std::vector<RigMsg> c = upOf(CM_RFC_SCO_CONNECT_CFM);
        ASSERT_EQ(c.size(), 1u);
        const CmRfcScoConnectCfm *cfm = c[0].as<CmRfcScoConnectCfm>();
        EXPECT_EQ(cfm->result, row.result);
        EXPECT_EQ(cfm->handle, 0xFFFF);
        EXPECT_EQ(cfm->index, 0);
        EXPECT_EQ(cfm->hciStatus, row.hciStatus);
        // The request named index 2, so position 1 must be free again and no set-up may be marked
        // as running, or the next row would be refused.
        EXPECT_EQ(cm()->scoVar.table[1], CM_SCO_TABLE_FREE);
        EXPECT_EQ(cm()->scoVar.setupSlot, CM_SCO_NO_SLOT);
        EXPECT_TRUE(dmLockFree());
    }
}

// Each row starts from a link that could be set up and breaks one condition. A running set-up
// gives 10, the other causes 20. No command is sent, so there is no controller status and
// hciStatus is 0xFF.
TEST_F(ScoRig, ConnectRefusals)
{
    struct {
        const char *name;
        void (*arrange)(ScoRig *, CmData *);
        uint8_t index;
        uint8_t result;
    } rows[] = {
        {"link already has an SCO", [](ScoRig *, CmData *cm) { cm->rfcVar.connectionVar[0].sco.handle = 0x0042; }, 0,
         20},
        {"link not connected", [](ScoRig *, CmData *cm) { cm->rfcVar.connectionVar[0].state = rfcConnect_s; }, 0, 20},
        {"link in park", [](ScoRig *, CmData *cm) { cm->dmSide.acl[0].mode = 3; }, 0, 20},
        {"no ACL record", [](ScoRig *, CmData *cm) { memset(cm->dmSide.acl, 0, sizeof cm->dmSide.acl); }, 0, 20},
        {"another set-up runs", [](ScoRig *, CmData *cm) { cm->scoVar.setupSlot = 5; }, 0, 10},
        {"table entry in use", [](ScoRig *, CmData *cm) { cm->scoVar.table[2] = 0x0050; }, 3, 20},
        {"no free entry", [](ScoRig *, CmData *cm) {
             for (uint16_t &e : cm->scoVar.table)
                 e = 0x0050;
         }, 0xFF, 20},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        cmScoVarsInit(cm());
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        acl(kPhone);
        // The handle is put back explicitly because the first row sets one, and arrange() has to
        // run after all of this or its change would be lost.
        rfcLink(0, kPhone).sco.handle = CM_SCO_HANDLE_NONE;
        row.arrange(this, cm());
        scoConnect({0x038C}, row.index);
        EXPECT_EQ(syncConnectReq(), nullptr);
        std::vector<RigMsg> c = upOf(CM_RFC_SCO_CONNECT_CFM);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->result, row.result);
        EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->hciStatus, 0xFF);
        EXPECT_TRUE(dmLockFree());
    }
}

// 0x03C0 forbids the four EDR types and allows nothing else, so no variant comes out. The slot is
// free at the end, as after a failed try.
TEST_F(ScoRig, NoUsableVariantAnswersSeven)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    scoConnect({0x03C0}, 1);
    EXPECT_EQ(syncConnectReq(), nullptr);
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->result, 7);
    EXPECT_EQ(cm()->scoVar.table[0], CM_SCO_TABLE_FREE);
    EXPECT_TRUE(dmLockFree());
}

TEST_F(ScoRig, DisconnectReleasesTheLinkAndASecondSetUpWorks)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    // The second round runs on the same link and index without any reset, so it fails if the
    // release leaves a handle, a slot or the lock behind.
    for (uint16_t handle : {0x0101, 0x0102}) {
        SCOPED_TRACE(handle);
        scoConnect({0x0388}, 1);
        ASSERT_NE(syncConnectReq(), nullptr);
        syncConnectCfm(DM_SYNC_CONNECT_CFM, 0, handle);
        ASSERT_EQ(upOf(CM_RFC_SCO_CONNECT_CFM).size(), 1u);
        request(cmBuildRfcScoDisconnectReq(hfpAppQueue, 1, 3));
        std::vector<RigMsg> d = dmOf(DM_SYNC_DISCONNECT_REQ);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].as<DmSyncDisconnectReq>()->handle, handle);
        EXPECT_EQ(d[0].as<DmSyncDisconnectReq>()->reason, 0x13);
        EXPECT_FALSE(dmLockFree());
        syncDisconnect(DM_SYNC_DISCONNECT_CFM, 0, handle);
        std::vector<RigMsg> i = upOf(CM_RFC_SCO_DISCONNECT_IND);
        ASSERT_EQ(i.size(), 1u);
        // 24 is the answer when there was no SCO to release, so a real release must report
        // something else.
        EXPECT_NE(i[0].as<CmRfcScoDisconnectInd>()->result, 24);
        EXPECT_EQ(i[0].as<CmRfcScoDisconnectInd>()->handle, handle);
        EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.handle, CM_SCO_HANDLE_NONE);
        EXPECT_EQ(cm()->scoVar.table[0], CM_SCO_TABLE_FREE);
        EXPECT_TRUE(dmLockFree());
    }
}

// The request is still answered, but without a command to the controller, so the lock has to be
// released at once rather than on a confirm.
TEST_F(ScoRig, DisconnectWithoutScoAnswers24)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    request(cmBuildRfcScoDisconnectReq(hfpAppQueue, 1, 3));
    EXPECT_TRUE(dmOf(DM_SYNC_DISCONNECT_REQ).empty());
    std::vector<RigMsg> i = upOf(CM_RFC_SCO_DISCONNECT_IND);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].as<CmRfcScoDisconnectInd>()->result, 24);
    EXPECT_TRUE(dmLockFree());
}

TEST_F(ScoRig, PeerReleaseReportsSixteen)
{
    acl(kPhone);
    rfcLink(0, kPhone).sco.handle = 0x0077;
    // The state is built by hand, so the three places must match: handle 0x0077 in the link, index
    // 4, and the same handle at position 3. The release finds them by handle and clears both
    // sides.
    cm()->rfcVar.connectionVar[0].sco.index = 4;
    cm()->scoVar.table[3] = 0x0077;
    syncDisconnect(DM_SYNC_DISCONNECT_IND, 0x13, 0x0077);
    std::vector<RigMsg> i = upOf(CM_RFC_SCO_DISCONNECT_IND);
    ASSERT_EQ(i.size(), 1u);
    EXPECT_EQ(i[0].as<CmRfcScoDisconnectInd>()->result, 16);
    EXPECT_EQ(i[0].as<CmRfcScoDisconnectInd>()->reason, 0x13);
    EXPECT_EQ(cm()->scoVar.table[3], CM_SCO_TABLE_FREE);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.index, 0);
}

// Arming succeeds silently, since the confirm is kept for the moment a link arrives. A second
// prepare on an armed link is answered with 69, and cancelling returns the handle to its unused
// value.
TEST_F(ScoRig, PrepareArmsOnceAndCancelDisarms)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    prepare();
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.handle, CM_SCO_HANDLE_ARMED);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.accept.packetTypes, 0xFF88);
    EXPECT_TRUE(take(hfpAppQueue).empty());
    prepare();
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->result, 69);
    request(cmBuildRfcScoAcceptCancelReq(hfpAppQueue, 1, 3));
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.handle, CM_SCO_HANDLE_NONE);
}

TEST_F(ScoRig, IncomingLinkTakenByArmedSlotOnly)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    // Unarmed: nobody waits for it, so it goes at once, and the exchange that
    // holds the DM lock meanwhile keeps it.
    cmDmLockTake(cm(), CM_READ_REMOTE_NAME_REQ);
    syncConnectCfm(DM_SYNC_CONNECT_COMPLETE_IND, 0, 0x0201);
    std::vector<RigMsg> d = dmOf(DM_SYNC_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<DmSyncDisconnectReq>()->reason, 0x13);
    EXPECT_TRUE(upOf(CM_RFC_SCO_ACCEPT_CONNECT_CFM).empty());
    // The end of the unwanted link is not reported to the application, and its confirm must not
    // release a lock that was taken for another exchange.
    syncDisconnect(DM_SYNC_DISCONNECT_CFM, 0, 0x0201);
    EXPECT_TRUE(take(hfpAppQueue).empty());
    EXPECT_FALSE(dmLockFree());
    cmDmLockClear(cm());
    // Armed, the link keeps the next incoming connection and its handle replaces the armed mark.
    prepare();
    syncConnectCfm(DM_SYNC_CONNECT_COMPLETE_IND, 0, 0x0202);
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->result, 0);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->handle, 0x0202);
    EXPECT_EQ(cm()->rfcVar.connectionVar[0].sco.handle, 0x0202);
    EXPECT_TRUE(dmOf(DM_SYNC_DISCONNECT_REQ).empty());
    EXPECT_TRUE(dmLockFree());
}

// Keeps the declined answers only, so that an accepted offer cannot pass for the single refusal a
// test expects.
std::vector<RigMsg> refusals(ScoRig *, std::vector<RigMsg> dm)
{
    std::vector<RigMsg> out;
    for (RigMsg &m : dm)
        if (!m.as<DmSyncConnectRes>()->accept)
            out.push_back(m);
    return out;
}

// kPhone is armed, yet the SCO on the other device's link is enough to refuse with 13. The
// application is not asked.
TEST_F(ScoRig, OfferRefusedWhileAnotherLinkHasAnSco)
{
    acl(kPhone);
    acl(kOther);
    rfcLink(0, kPhone);
    prepare();
    rfcLink(1, kOther, 2, 5).sco.handle = 0x0050;
    offer(kPhone);
    std::vector<RigMsg> r = refusals(this, dmOf(DM_SYNC_CONNECT_RES));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].as<DmSyncConnectRes>()->rejectReason, 13);
    EXPECT_TRUE(upOf(CM_RFC_SCO_RENEGOTIATE_IND).empty());
}

TEST_F(ScoRig, OfferAskedOfTheArmedLinkAndAnswered)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    offer(kPhone);
    std::vector<RigMsg> r = refusals(this, dmOf(DM_SYNC_CONNECT_RES));
    ASSERT_EQ(r.size(), 1u);
    // An offer to a link that is not armed is refused with 15. Once armed, the same offer goes to
    // the application as CM_RFC_SCO_RENEGOTIATE_IND and waits for its reply.
    EXPECT_EQ(r[0].as<DmSyncConnectRes>()->rejectReason, 15);
    prepare();
    offer(kPhone);
    ASSERT_EQ(upOf(CM_RFC_SCO_RENEGOTIATE_IND).size(), 1u);
    request(cmBuildRfcScoRenegotiateReq(1, 3, 0xFF, 0));
    // The accept goes out only after the vendor step. The loop runs until no vendor command is
    // left, because answering one may bring another.
    while (echoVendor() > 0) {
    }
    std::vector<RigMsg> a = dmOf(DM_SYNC_CONNECT_RES);
    ASSERT_EQ(a.size(), 1u);
    const DmSyncConnectRes *res = a[0].as<DmSyncConnectRes>();
    EXPECT_EQ(res->accept, 1);
    // The packet types are those stored by prepare(), not taken from the reply to the offer.
    EXPECT_EQ(res->packetTypes, 0xFF88);
    EXPECT_EQ(res->maxLatency, 12);
    EXPECT_EQ(cm()->scoVar.table[0], CM_SCO_TABLE_RESERVED);
    EXPECT_FALSE(dmLockFree());
    syncConnectCfm(DM_SYNC_CONNECT_COMPLETE_IND, 0, 0x0303);
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_ACCEPT_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->index, 1);
    EXPECT_EQ(cm()->scoVar.table[0], 0x0303);
    EXPECT_TRUE(dmLockFree());
}

// The application agrees, but each table position is in use, so the offer is refused with 13 and
// the lock is released without waiting for a link.
TEST_F(ScoRig, OfferAnswerWithoutAFreeEntryRefuses)
{
    acl(kPhone);
    rfcLink(0, kPhone);
    prepare();
    for (uint16_t &e : cm()->scoVar.table)
        e = 0x0050;
    request(cmBuildRfcScoRenegotiateReq(1, 3, 0xFF, 0));
    std::vector<RigMsg> r = refusals(this, dmOf(DM_SYNC_CONNECT_RES));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].as<DmSyncConnectRes>()->rejectReason, 13);
    EXPECT_TRUE(dmLockFree());
}

// The channel is found by its cid instead of link and server channel. The unusable list 0x03C0 is
// answered with 20 here, where the RFCOMM request gets 7.
TEST_F(ScoRig, L2capTwinAnswersOnTheChannel)
{
    acl(kPhone);
    l2caLink(0, kPhone, 0x0041);
    ScoParamEntry *list = nullptr;
    uint16_t used = 0, total = 0;
    cmScoParamListAlloc(&list, &used, &total, 1);
    cmScoParamListAdd(list, &used, 0x03C0, 8000, 8000, 13, 0x0060, 2);
    CmL2caScoConnectReq *r = (CmL2caScoConnectReq *)sched_zalloc(sizeof *r);
    r->type = CM_L2CA_SCO_CONNECT_REQ;
    r->queueId = hfpAppQueue;
    r->cid = 0x0041;
    r->paramsLength = used;
    r->params = list;
    request(r);
    EXPECT_EQ(syncConnectReq(), nullptr);
    std::vector<RigMsg> c = upOf(CM_L2CA_SCO_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmL2caScoConnectCfm>()->cid, 0x0041);
    EXPECT_EQ(c[0].as<CmL2caScoConnectCfm>()->result, 20);
    // Without an SCO the L2CAP disconnect only releases the lock.
    CmL2caScoLinkReq *d = (CmL2caScoLinkReq *)sched_zalloc(sizeof *d);
    d->type = CM_L2CA_SCO_DISCONNECT_REQ;
    d->queueId = hfpAppQueue;
    d->cid = 0x0041;
    request(d);
    EXPECT_TRUE(take(hfpAppQueue).empty());
    EXPECT_TRUE(dmLockFree());
}

// The vendor step before a set-up and before an accept can fail: the
// set-up answers 9, the offer is refused with 13.
TEST_F(ScoRig, FailedVendorStepEndsTheExchange)
{
    auto fail_vendor = [&] {
        // Only commands waiting at this moment are marked as failed, and this must happen before
        // they are echoed back.
        for (RigMsg &m : g_rigRecorded)
            if (m.queue == vendorCmdQueue && m.cls == CLASS_VENDOR && !m.taken) {
                uint8_t *d = (uint8_t *)((VendorCmdMsg *)m.payload)->data;
                d[8] = 1; // status word
            }
        while (echoVendor() > 0) {
        }
    };
    acl(kPhone);
    rfcLink(0, kPhone);
    scoConnect({0x038C}, 1);
    fail_vendor();
    EXPECT_TRUE(dmOf(DM_SYNC_CONNECT_REQ).empty());
    std::vector<RigMsg> c = upOf(CM_RFC_SCO_CONNECT_CFM);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].as<CmRfcScoConnectCfm>()->result, 9);
    // The slot was reserved before the vendor step, so its failure has to free it although no
    // connect command was sent.
    EXPECT_EQ(cm()->scoVar.table[0], CM_SCO_TABLE_FREE);
    EXPECT_TRUE(dmLockFree());
    prepare();
    request(cmBuildRfcScoRenegotiateReq(1, 3, 2, 0));
    // Index 2 reserves position 1 while the vendor step runs, before the offer is answered.
    EXPECT_EQ(cm()->scoVar.table[1], CM_SCO_TABLE_RESERVED);
    fail_vendor();
    std::vector<RigMsg> r = refusals(this, dmOf(DM_SYNC_CONNECT_RES));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].as<DmSyncConnectRes>()->rejectReason, 13);
    EXPECT_TRUE(dmLockFree());
}

// The owner is found by the handle. The indication reaches it as a connect indication and the
// confirm as a status indication. Statuses 0x1B and 0x30 become 57 and 26.
TEST_F(ScoRig, RenegotiatedLinkReportedToItsOwner)
{
    acl(kPhone);
    rfcLink(0, kPhone).sco.handle = 0x0099;
    struct {
        PrimType dm;
        PrimType up;
        uint8_t status;
        uint16_t mapped;
    } rows[] = {
        {DM_SYNC_RENEGOTIATE_IND, CM_RFC_SCO_CONNECT_IND, 0, 0},
        {DM_SYNC_RENEGOTIATE_CFM, CM_RFC_SCO_STATUS_IND, 0x1B, 57},
        {DM_SYNC_RENEGOTIATE_CFM, CM_RFC_SCO_STATUS_IND, 0x30, 26},
    };
    for (auto &row : rows) {
        DmSyncRenegotiateInd *i = (DmSyncRenegotiateInd *)sched_zalloc(sizeof *i);
        i->type = row.dm;
        i->status = row.status;
        i->handle = 0x0099;
        dmRaw(i);
        std::vector<RigMsg> u = upOf(row.up);
        ASSERT_EQ(u.size(), 1u);
        // Both messages are read through the same structure, so they have to keep these fields in
        // the same places.
        EXPECT_EQ(u[0].as<CmRfcScoStatusInd>()->status, row.mapped);
        EXPECT_EQ(u[0].as<CmRfcScoStatusInd>()->handle, 0x0099);
        EXPECT_EQ(u[0].as<CmRfcScoStatusInd>()->linkId, 1);
    }
}

} // namespace
