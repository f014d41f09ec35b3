// BNEP connects and accepts through the connection manager: the requests
// BNEP gets, the answers the requester gets, the result codes, the
// re-pairing retry, the cancels, and the locks given back at every end.
#include "tests/cm_bnep/bnep_rig.h"

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_param_cache.h"
#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"
#include "stack/dm/dm_prim.h"
#include "tests/log_capture.h"

namespace {

// HCI opcodes, (group << 10) | command: group 2 with command 0x0D gives 0x080D, group 3 with
// command 0x1A gives 0x0C1A.
constexpr PrimType OP_WRITE_LINK_POLICY = 0x080D;
constexpr PrimType OP_WRITE_SCAN_ENABLE = 0x0C1A;
constexpr uint16_t NAP = BNEP_ROLE_NAP, PANU = BNEP_ROLE_PANU;

// Returns null unless exactly one request was sent. The count mismatch alone does not stop the
// test, so callers check the pointer with ASSERT_NE before using it.
const BnepConnectReq *onlyConnectReq(const std::vector<RigMsg> &sent)
{
    EXPECT_EQ(sent.size(), 1u);
    return sent.size() == 1 ? sent[0].as<BnepConnectReq>() : nullptr;
}

// Expects a list already filtered to CM_BNEP_CONNECT_IND, as up() gives it. The order is kept, so
// one comparison checks the number, order and fields of the reports.
std::vector<ConnectInd> inds(const std::vector<RigMsg> &m)
{
    std::vector<ConnectInd> out;
    for (const RigMsg &x : m)
        out.push_back(connectInd(x));
    return out;
}

// In the HCI scan-enable value bit 0 is inquiry scan and bit 1 is page scan: 3 means both, 1 means
// inquiry scan alone.
uint8_t scanValue(const RigMsg &m)
{
    return m.as<DmHciU8Req>()->value;
}

// Follows one connection through its whole life: request, confirm, indication, link-policy write,
// data in both directions and the peer's disconnect. The steps build on each other, so the data
// part needs the connected slot left by the first part.
TEST_F(BnepRig, PanuToNapConnectsAndCarriesFramesBothWays)
{
    connect(kPhone);
    const BnepConnectReq *req = onlyConnectReq(bnepSent(BNEP_CONNECT_REQ));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->roleFlags, kPanuToNap);
    EtherAddr want = bnepEtherFromBdAddr(&kPhone);
    EXPECT_TRUE(bnepEtherEqual(req->addr, want));
    // The service lock is taken with the request and stays held until the link-policy write is
    // confirmed, which keeps other exchanges out meanwhile.
    EXPECT_TRUE(cm()->serviceLockHeld);

    bnepCfm(0);
    // Set by hand so that the 0 expected after the indication can only come from its handler.
    cm()->bnepRoleSwitch = 1;
    bnepInd(0, kLinkId, kPhone);
    EXPECT_EQ(cm()->bnepRoleSwitch, 0); // the role switch was asked for with the answer
    auto up1 = up(CM_BNEP_CONNECT_IND);
    // The requester hears of the connection before the link-policy write is confirmed; the slot
    // becomes connected and the locks are released only afterwards.
    EXPECT_EQ(inds(up1), (std::vector<ConnectInd>{{0, kLinkId, NAP, PANU, 1504}}));
    ASSERT_EQ(up1.size(), 1u);
    BdAddr back = cmBnepAddrUnpack(up1[0].as<CmBnepConnectInd>()->addr);
    EXPECT_TRUE(deviceAddrEqual(&back, &kPhone));
    EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
    EXPECT_TRUE(cm()->serviceLockHeld);
    policyCfm(kPhone);
    EXPECT_EQ(slot(0).state, bnepConnected_s);
    EXPECT_EQ(slot(0).linkId, kLinkId);
    EXPECT_TRUE(locksFree());

    // Down: the six address bytes become BNEP's big-endian words, the data one block.
    const std::pair<PrimType, PrimType> kinds[] = {{CM_BNEP_DATA_REQ, BNEP_DATA_REQ},
                                                   {CM_BNEP_DATA_ALT_REQ, BNEP_MULTICAST_DATA_REQ}};
    // Both request types must be translated alike and differ only in the primitive that BNEP
    // receives.
    for (const auto &k : kinds) {
        auto *d = static_cast<CmBnepDataReq *>(sched_zalloc(sizeof(CmBnepDataReq)));
        d->type = k.first;
        d->connId = BNEP_ID_BY_DESTINATION;
        d->protocol = 0x0800;
        // Each byte pair forms one word with the first byte high: 0x22, 0x33 becomes 0x2233, and
        // the last source pair becomes 0xEEFF.
        const uint8_t dst[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, src[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        memcpy(d->dest, dst, 6);
        memcpy(d->src, src, 6);
        d->length = 3;
        // The data lives in its own allocation that the request points to, and the test does not
        // free it after handing the request over.
        d->data = static_cast<uint8_t *>(sched_alloc(3));
        memcpy(d->data, "\x01\x02\x03", 3);
        request(d);
        auto down = bnepSent(k.second);
        ASSERT_EQ(down.size(), 1u);
        const BnepDataReq *b = down[0].as<BnepDataReq>();
        EXPECT_EQ(b->id, BNEP_ID_BY_DESTINATION);
        EXPECT_EQ(b->protocol, 0x0800);
        EXPECT_EQ((std::vector<uint16_t>{b->dst.w[0], b->dst.w[1], b->dst.w[2]}),
                  (std::vector<uint16_t>{0x0011, 0x2233, 0x4455}));
        EXPECT_EQ(b->src.w[2], 0xEEFF);
        ASSERT_EQ(msgBlockChainLength(b->data), 3u);
        EXPECT_EQ(memcmp(msgBlockData(b->data), "\x01\x02\x03", 3), 0);
    }

    // Up: a chain of two blocks arrives as one flat copy; no data, nothing sent.
    for (uint16_t total : {5, 0}) {
        // With total 0 the data pointer stays null from the zeroed allocation, which is the case
        // that must not reach the requester.
        auto *ind = static_cast<BnepDataInd *>(sched_zalloc(sizeof(BnepDataInd)));
        ind->type = BNEP_DATA_IND;
        ind->id = kLinkId;
        ind->protocol = 0x86DD;
        ind->dst = bnepEtherFromBdAddr(&kOther);
        ind->src = want;
        if (total) {
            // The blocks hold 2 and 3 bytes, so the flat copy must have length 5 and read "abcde"
            // across the block border.
            MsgBlock *a = msgBlockNew(2), *c = msgBlockNew(3);
            memcpy(msgBlockData(a), "ab", 2);
            memcpy(msgBlockData(c), "cde", 3);
            ind->data = msgBlockSetNext(a, c);
        }
        post(CLASS_BNEP, ind);
        auto got = up(CM_BNEP_DATA_IND);
        ASSERT_EQ(got.size(), total ? 1u : 0u);
        if (!total)
            continue;
        const CmBnepDataInd *u = got[0].as<CmBnepDataInd>();
        EXPECT_EQ(u->connId, kLinkId);
        EXPECT_EQ(u->protocol, 0x86DD);
        EXPECT_EQ(u->length, 5);
        EXPECT_EQ(memcmp(u->data, "abcde", 5), 0);
        // The source was given as BNEP words for kPhone and must arrive as bytes in transmission
        // order, 00 11 up to 55.
        EXPECT_EQ(u->src[0], 0x00);
        EXPECT_EQ(u->src[1], 0x11);
        EXPECT_EQ(u->src[5], 0x55);
    }

    // A disconnect by the peer is reported with result 0, and the slot must be free again without
    // any further answer.
    bnepDisconnectInd(kLinkId, BNEP_REASON_PEER);
    auto gone = up(CM_BNEP_DISCONNECT_IND);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].as<CmBnepDisconnectInd>()->linkId, kLinkId);
    EXPECT_EQ(gone[0].as<CmBnepDisconnectInd>()->result, 0);
    EXPECT_EQ(slot(0).linkId, CM_BNEP_LINK_FREE);
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());
}

// Covers the requests that can be refused without asking BNEP: a second connect to a connected
// device (50), no free slot (8) and a cancel with no accept waiting (13). Link 1 with frame size 0
// is what these connect refusals carry.
TEST_F(BnepRig, RefusalsAreAnsweredAtOnce)
{
    connected(kPhone);
    connect(kPhone);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{50, 1, 0, 0, 0}}));
    EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
    // Slot 0 belongs to kPhone, so the loop fills the rest. Each round needs its own address and
    // link: i = 1 uses lap 0x998878 and link 0x0042. kOther itself stays unconnected, so the next
    // connect fails for lack of a slot and not as a duplicate.
    for (uint16_t i = 1; i < CM_BNEP_SLOTS; i++) {
        BdAddr a = kOther;
        a.lap += i;
        connected(a, (uint16_t)(kLinkId + i));
    }
    connect(kOther);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{8, 1, 0, 0, 0}}));
    // An accept needs a slot just as a connect does, so the full table refuses it with the same 8.
    accept(0x80AA, 0);
    auto cfm = up(CM_BNEP_CONNECT_ACCEPT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<CmResultCfm>()->result, 8);
    cancelAccept();
    cfm = up(CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<CmResultCfm>()->result, 13);
    // An incoming connection while no slot waits: its own id and roles, frame size 0.
    bnepInd(BNEP_IND_RESPONDER, 0x0077, kOther, PANU, NAP);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{8, 0x0077, PANU, NAP, 0}}));
    EXPECT_TRUE(locksFree());
}

// Runs each BNEP failure code through a fresh connect. The same code means different things in the
// two messages: 2 gives 45 in the confirm but 48 in the indication, so the two mappings must stay
// separate.
TEST_F(BnepRig, FailedConnectsEndWithTheirResult)
{
    struct Case {
        bool confirm;      // BnepConnectCfm fails, else BnepConnectInd
        uint16_t code;
        uint8_t result;
    };
    // Indication code 5 is the one case here that gives the general result 7, and the only one
    // that must write the log line. Code 3 ends directly with 49 because no access failure is
    // recorded, so no re-pairing starts.
    const Case cases[] = {{true, 1, 44},      {true, 2, 45},      {true, 3, 46},      {true, 4, 47},
                          {false, 2, 48},     {false, 3, 49},     {false, 4, 50},     {false, 0xDDA5, 51},
                          {false, 0xDDAB, 52}, {false, 0xDDB2, 53}, {false, 0xDDDD, 54}, {false, 5, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        LogCapture log;
        connect(kPhone);
        // For the indication cases the confirm has to succeed first, since the indication is the
        // second step of a connect.
        bnepCfm(c.confirm ? c.code : 0);
        if (!c.confirm)
            bnepInd(c.code, kLinkId, kPhone, 0, 0);
        // A failed confirm comes before any link exists and reports link 1 and frame size 0; a
        // failed indication passes on its own link id and reports 1504.
        ConnectInd want = c.confirm ? ConnectInd{c.result, 1, 0, 0, 0} : ConnectInd{c.result, kLinkId, 0, 0, 1504};
        EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), std::vector<ConnectInd>{want});
        EXPECT_EQ(log.has("returnBnepConnectIndStatus #200 CONNECT_ATTEMPT_FAILED"), !c.confirm && c.code == 5);
        EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
        EXPECT_TRUE(locksFree());
        // Removes this round's request and device manager traffic before the next case starts.
        take(bnepQueue);
        take(dmQueue);
    }
}

// When the device has another link, the failure is reported at once but the slot and locks are
// kept until a second link-policy write is confirmed. Releasing them earlier would let a new
// exchange start while that write is still open.
TEST_F(BnepRig, RefusedConnectOnADeviceWithOtherLinksEndsAfterTheLinkPolicyWrite)
{
    LogCapture log;
    device(kPhone, true);
    connect(kPhone);
    policyCfm(kPhone); // the ACL made active
    // Drops the first link-policy write, so the single one counted below is the write caused by
    // the refusal.
    take(dmQueue);
    bnepCfm(BNEP_CFM_BUSY);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{47, 1, 0, 0, 0}}));
    EXPECT_TRUE(log.has("cmBnepConnectCfmHandler #403 CONNECT_ATTEMPT_FAILED"));
    EXPECT_EQ(slot(0).state, bnepConnectCfm_s);
    EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
    policyCfm(kPhone);
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());
}

// Status 3 together with a recorded access failure starts a re-pairing instead of ending the
// connect. The loop covers both outcomes: after a successful re-pairing the request is sent again,
// after a failed one the connect ends with 49.
TEST_F(BnepRig, StaleKeyFailureRetriesOnceAfterTheRepairing)
{
    for (uint8_t repaired : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "repaired " << (int)repaired);
        connect(kPhone, kPanuToNap | BNEP_F_SINGLE);
        bnepCfm(0);
        // Removes the first request, so the single one expected later can only be the retry.
        take(bnepQueue);
        // These two security fields are what makes the following status 3 count as a stale key;
        // they must be set before the indication arrives.
        cm()->sec.accessFailure = 5;
        cm()->sec.lastKeyType = 4;
        bnepInd(3, 0, kPhone, 0, 0);
        // The requester must hear nothing while the re-pairing runs, because the connect may still
        // succeed.
        EXPECT_TRUE(up(CM_BNEP_CONNECT_IND).empty());
        EXPECT_EQ(cm()->bnepVar.connectState, CM_BNEP_SSP_REPAIR);
        // Moving the clock on delivers the repair timer's message to scQueue, which shows that the
        // wait is limited by a timer.
        advance(300000);
        auto timer = take(scQueue);
        ASSERT_EQ(timer.size(), 1u);
        ASSERT_EQ(timer[0].type(), CM_SM_REPAIR_TIMER_IND);
        auto *res = static_cast<CmSmRepairRes *>(sched_zalloc(sizeof(CmSmRepairRes)));
        res->type = CM_SM_REPAIR_RES;
        res->addr = kPhone;
        res->repaired = repaired;
        // Takes the id of the repair now under way, so the answer belongs to this round and not to
        // an earlier one.
        res->repairId = cm()->sec.repairId;
        request(res);
        if (repaired) {
            const BnepConnectReq *again = onlyConnectReq(bnepSent(BNEP_CONNECT_REQ));
            ASSERT_NE(again, nullptr);
            // The retry must repeat the saved flags and address of the first request, including
            // BNEP_F_SINGLE.
            EXPECT_EQ(again->roleFlags, kPanuToNap | BNEP_F_SINGLE);
            EtherAddr want = bnepEtherFromBdAddr(&kPhone);
            EXPECT_TRUE(bnepEtherEqual(again->addr, want));
            // The second failure of the same connect does not re-pair again.
            bnepCfm(0);
            bnepInd(3, 0, kPhone, 0, 0);
        }
        // The link differs by path: after a retry the second indication's own id 0 is reported,
        // while a failed re-pairing ends the connect without a new indication and reports link 1.
        EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{49, repaired ? (uint16_t)0 : (uint16_t)1, 0, 0, 1504}}));
        EXPECT_TRUE(locksFree());
        take(dmQueue);
    }
    // Without a recorded access failure the connect ends with 49 at once.
    connect(kPhone);
    bnepCfm(0);
    bnepInd(3, 0, kPhone, 0, 0);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{49, 0, 0, 0, 1504}}));
}

// Cancels a connect at three stages: during re-pairing, before the request reaches BNEP, and while
// still queued behind another connect. Each gives result 60 on link 1; the frame size tells
// whether the exchange had got as far as an indication.
TEST_F(BnepRig, CancelsEndTheConnectWith60)
{
    // While the re-pairing waits: at once, frame size 1504.
    connect(kPhone);
    bnepCfm(0);
    cm()->sec.accessFailure = 5;
    // Key type 5 here and 4 in the re-pairing test both lead to the repair wait.
    cm()->sec.lastKeyType = 5;
    bnepInd(3, 0, kPhone, 0, 0);
    cancel(kPhone);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{60, 1, 0, 0, 1504}}));
    EXPECT_TRUE(locksFree());
    advance(300000);
    // No timer message after the cancel: the repair timer must not fire for a connect that has
    // already ended.
    EXPECT_TRUE(take(scQueue).empty());

    // Before the request went out (page parameters being cached): frame size 0.
    cmParamCacheStore(&cm()->dmSide.cache, &kPhone, 0x1234, 0, 1);
    // Removes the request of the first part, so the later check that BNEP got none speaks for this
    // connect alone.
    take(bnepQueue);
    connect(kPhone);
    EXPECT_EQ(slot(0).state, bnepConnectInit_s);
    cancel(kPhone);
    // The clock-offset write and then the page-mode write are answered before the result is read;
    // the cancelled connect must end after them without a request to BNEP.
    dmAnswer(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, 0);
    dmAnswer(DM_WRITE_CACHED_PAGE_MODE_CFM, 0);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{60, 1, 0, 0, 0}}));
    EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));

    // A connect still saved behind another one is taken off the queue.
    connect(kOther);
    connect(kPhone);
    cancel(kPhone);
    auto got = up(CM_BNEP_CONNECT_IND);
    ASSERT_EQ(got.size(), 1u);
    // The result alone does not tell which of the two connects ended, so the address is checked as
    // well.
    BdAddr a = cmBnepAddrUnpack(got[0].as<CmBnepConnectInd>()->addr);
    EXPECT_TRUE(deviceAddrEqual(&a, &kPhone));
    EXPECT_EQ(connectInd(got[0]), (ConnectInd{60, 1, 0, 0, 0}));
    // The running connect to kOther must be untouched by the cancel: it still takes its own
    // failure, 4 giving 47, and only its request ever reached BNEP.
    bnepCfm(4);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{47, 1, 0, 0, 0}}));
    EXPECT_EQ(bnepSent(BNEP_CONNECT_REQ).size(), 1u);
    EXPECT_TRUE(locksFree());
}

// An accept is a listen request to BNEP followed by a scan-enable write, and it is confirmed only
// when both have succeeded. The test then lets a phone connect, checks that listening goes on in
// the next slot, and withdraws the accept.
TEST_F(BnepRig, AcceptWaitsWithPageScanAndIsWithdrawn)
{
    accept(0x80AA, 0x020000);
    const BnepConnectReq *listen = onlyConnectReq(bnepSent(BNEP_CONNECT_REQ));
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->roleFlags, 0x80AAu);
    EXPECT_EQ(listen->addr.w[0], BNEP_LISTEN_WORD);
    EXPECT_EQ(cm()->bnepVar.serviceClass, 0x020000u);
    bnepCfm(0);
    auto scan = dmOf(OP_WRITE_SCAN_ENABLE);
    ASSERT_EQ(scan.size(), 1u);
    EXPECT_EQ(scanValue(scan[0]), 3);
    // Confirming before the scan write completes would tell the requester it can be reached while
    // page scan may still be off.
    EXPECT_TRUE(up(CM_BNEP_CONNECT_ACCEPT_CFM).empty());
    dmAnswer(DM_WRITE_SCAN_ENABLE_CFM, 0);
    auto cfm = up(CM_BNEP_CONNECT_ACCEPT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<CmResultCfm>()->result, 0);
    // The waiting slot holds a marker in place of a link id until a device connects, and no lock
    // is held during the wait.
    EXPECT_EQ(slot(0).linkId, CM_BNEP_LINK_WAITING);
    EXPECT_TRUE(locksFree());

    // The phone connects: reported at once, connected after the link-policy write,
    // and the next slot waits without another request to BNEP.
    bnepInd(BNEP_IND_RESPONDER, kLinkId, kPhone, PANU, NAP);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{0, kLinkId, PANU, NAP, 1504}}));
    EXPECT_TRUE(cm()->serviceLockHeld);
    EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
    policyCfm(kPhone);
    EXPECT_EQ(slot(0).state, bnepConnected_s);
    EXPECT_EQ(slot(1).linkId, CM_BNEP_LINK_WAITING);
    EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
    EXPECT_TRUE(locksFree());

    // Withdrawn: BNEP stops accepting, page scan goes off with the slot.
    cancelAccept();
    // Withdrawing uses the same BNEP_CONNECT_REQ as listening, told apart by its flags, with the
    // listen word followed by two zero words.
    listen = onlyConnectReq(bnepSent(BNEP_CONNECT_REQ));
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->roleFlags, CM_BNEP_CANCEL_LISTEN_FLAGS);
    EXPECT_EQ((std::vector<uint16_t>{listen->addr.w[0], listen->addr.w[1], listen->addr.w[2]}),
              (std::vector<uint16_t>{BNEP_LISTEN_WORD, 0, 0}));
    bnepCfm(0);
    scan = dmOf(OP_WRITE_SCAN_ENABLE);
    ASSERT_EQ(scan.size(), 1u);
    // The value drops from 3 to 1: only the page scan bit is cleared and inquiry scan stays on.
    EXPECT_EQ(scanValue(scan[0]), 1);
    dmAnswer(DM_WRITE_SCAN_ENABLE_CFM, 0);
    cfm = up(CM_BNEP_CANCEL_CONNECT_ACCEPT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<CmResultCfm>()->result, 0);
    // Slot 1 is the one that was waiting, as slot 0 had gone to the phone; its release and the
    // cleared service class end the accept.
    EXPECT_EQ(slot(1).linkId, CM_BNEP_LINK_FREE);
    EXPECT_EQ(cm()->bnepVar.serviceClass, 0u);
    EXPECT_TRUE(locksFree());
}

// BNEP has already agreed to listen when the scan write fails, so the slot taken for the accept
// has to be given back as well.
TEST_F(BnepRig, AcceptWithAFailedScanWriteIsAnswered7)
{
    LogCapture log;
    accept(0x80AA, 0);
    bnepCfm(0);
    dmAnswer(DM_WRITE_SCAN_ENABLE_CFM, 0x0C);
    // The scan-enable step retries nothing for a channel: its failure ends the accept.
    auto cfm = up(CM_BNEP_CONNECT_ACCEPT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0].as<CmResultCfm>()->result, 7);
    EXPECT_TRUE(log.has("cmWriteScanEnableBnepCompleteHandler #345 CONNECT_ATTEMPT_FAILED"));
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    // Checks the accept slot on its own, since a slot left waiting would make a later incoming
    // connection look expected.
    EXPECT_EQ(cmBnepAcceptSlotFind(cm()), CM_BNEP_NO_SLOT);
    EXPECT_TRUE(locksFree());
}

// An incoming connection that arrives while an own connect holds the exchange is saved, not
// refused, and handled once that connect has ended.
TEST_F(BnepRig, IncomingConnectionWaitsForTheRunningExchange)
{
    accept(0x80AA, 0);
    bnepCfm(0);
    dmAnswer(DM_WRITE_SCAN_ENABLE_CFM, 0);
    take(requester());
    connect(kOther);
    bnepCfm(0);
    // Arrives between the confirm and the indication of the connect to kOther, so nothing may be
    // reported for kPhone yet.
    bnepInd(BNEP_IND_RESPONDER, 0x0050, kPhone, PANU, NAP);
    EXPECT_TRUE(up(CM_BNEP_CONNECT_IND).empty());
    bnepInd(0, kLinkId, kOther);
    policyCfm(kOther);
    // The own connect ended (connected), then the saved connection was taken.
    auto got = up(CM_BNEP_CONNECT_IND);
    // The order matters: the own connect first, then the saved connection with the id and roles it
    // arrived with.
    EXPECT_EQ(inds(got), (std::vector<ConnectInd>{{0, kLinkId, NAP, PANU, 1504}, {0, 0x0050, PANU, NAP, 1504}}));
    // Slots are looked up by address because the accept already waits in one slot, so the slot
    // index of each device is not assumed.
    EXPECT_EQ(cm()->bnepVar.connectVar[cmBnepSlotByAddr(cm(), &kOther)].state, bnepConnected_s);
    // The saved connection needs its own link-policy confirm before it counts as connected and the
    // locks are free.
    policyCfm(kPhone);
    EXPECT_EQ(cm()->bnepVar.connectVar[cmBnepSlotByAddr(cm(), &kPhone)].state, bnepConnected_s);
    EXPECT_TRUE(locksFree());
}

TEST_F(BnepRig, ConnectWaitingBehindAnotherLinkPolicyWriteEndsWith7)
{
    // A device with another link: the ACL is made active first; if another
    // BNEP connection still waits for its link-policy write when that ends,
    // the connect cannot go on and ends rather than hold both locks.
    device(kPhone, true);
    connect(kPhone);
    EXPECT_EQ(slot(0).state, bnepConnectInit_s);
    auto policy = dmOf(OP_WRITE_LINK_POLICY);
    ASSERT_EQ(policy.size(), 1u);
    // Set by hand to stand for another connection whose link-policy write is still open when this
    // one's completes.
    cm()->bnepVar.connectionUp = 1;
    policyCfm(kPhone);
    EXPECT_EQ(inds(up(CM_BNEP_CONNECT_IND)), (std::vector<ConnectInd>{{7, 1, 0, 0, 0}}));
    EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());

    // Without that, the request goes out once the write completes.
    cm()->bnepVar.connectionUp = 0;
    connect(kPhone);
    policyCfm(kPhone);
    EXPECT_EQ(onlyConnectReq(bnepSent(BNEP_CONNECT_REQ))->roleFlags, kPanuToNap);
    EXPECT_EQ(slot(0).state, bnepConnect_s);
    // Only the DM lock is checked, because the connect is still running at this point and waits
    // for BNEP's confirm.
    EXPECT_FALSE(cm()->dmLockHeld);
}

} // namespace
