// The security controller's requests through the connection manager to the
// device manager, the answers back to the security controller, the
// cached-parameter exchange with its cancels, the authorisation filter and
// the re-pairing answer.
#include "tests/cm_core/cm_rig.h"

#include <cstring>
#include <functional>

#include "drivers/profile_managers/connection_manager/cm_param_cache.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "stack/dm/dm_lib.h"

namespace {

const BdAddr kPeer{0x123456, 0x5E, 0x1A2B};

// Fixture that starts each test with the CM up and the queues to the device manager and the
// security controller empty, so that a test can demand exactly one message. A test sends a request
// or injects a primitive, calls run() and then takes what came out on dmQueue or scQueue.
class CmSecTest : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        // Whatever start-up left on the two queues is dropped here; otherwise the exact size
        // checks in the tests would count it.
        take(dmQueue);
        take(scQueue);
    }

    // The DM requests the CM sent since the last look, taken.
    std::vector<RigMsg> dmSent()
    {
        std::vector<RigMsg> out;
        // A message without payload marks the queue as empty and ends the loop. Taking empties the
        // queue, so a second call returns only what was sent after the first.
        for (RigMsg m = nextDm(); m.payload; m = nextDm())
            out.push_back(m);
        return out;
    }

    // The DM lock is free: a local-address read goes straight out (and is
    // answered, which gives the lock back).
    bool dmLockFree()
    {
        // The probe uses pbapAppQueue as requester so that its answer stays apart from what the
        // tests look for on scQueue. It also takes all waiting DM requests, so a test must fetch
        // the ones it wants to check before calling it.
        CmQueueReq *r = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
        r->type = CM_READ_LOCAL_BD_ADDR_REQ;
        r->queueId = pbapAppQueue;
        request(r);
        bool out = false;
        for (const RigMsg &m : dmSent())
            out = out || m.type() == 0x1009;
        // With the lock held no read goes out and there is nothing to confirm. When it did go out,
        // the confirm must follow, or the probe itself would keep the lock, and its answer is
        // removed from pbapAppQueue.
        if (out) {
            dmStatus(DM_READ_BD_ADDR_CFM, 0);
            take(pbapAppQueue);
        }
        return out;
    }

    // Injects a device manager primitive about kPeer. The user field is cmQueue, as the CM is the
    // one that asked; the caller runs the scheduler afterwards.
    void dmAddr(PrimType type, uint8_t status)
    {
        // The type argument may name a primitive other than the bonding confirm, and the receiver
        // reads the block with that primitive's own layout, hence room for 256 bytes instead of
        // the size of this struct.
        DmSmBondingCfm *c = (DmSmBondingCfm *)sched_zalloc(256);
        c->type = type;
        c->user = cmQueue;
        c->addr = kPeer;
        c->status = status;
        dmRaw(c);
    }
};

// Each request arrives at the device manager as its own primitive, with the
// request's fields.
TEST_F(CmSecTest, SecurityRequestsReachTheDeviceManager)
{
    // Static storage lets the lambdas below use the arrays without capturing them. The bytes all
    // differ, so a shifted or partly copied key fails the comparison.
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const uint8_t pin[4] = {'1', '2', '3', '4'};
    // One request: how it is sent, the primitive type expected at the device manager, and a look
    // at its fields, which is null where the type alone is compared.
    struct Case {
        const char *name;
        std::function<void()> send;
        PrimType dmType;
        std::function<void(const void *)> check;
    };
    // An oversized PIN is still answered: 17 bytes go in and a response with pinLength 0 comes
    // out, so the device manager is not left waiting. The two link-key responses without key type
    // share one primitive and differ in valid, 1 with a key and 0 without.
    const Case cases[] = {
        {"authenticate", [] { cmSmAuthenticateReqSend(kPeer); }, DM_SM_AUTHENTICATE_REQ,
         [](const void *p) { EXPECT_TRUE(deviceAddrEqual(&((const DmSmAuthenticateReq *)p)->addr, &kPeer)); }},
        {"encrypt", [] { cmSmEncryptReqSend(scQueue, kPeer, 1); }, DM_SM_ENCRYPT_REQ,
         [](const void *p) {
             const DmSmEncryptReq *r = (const DmSmEncryptReq *)p;
             EXPECT_TRUE(deviceAddrEqual(&r->addr, &kPeer));
             EXPECT_EQ(r->on, 1);
         }},
        {"pin", [] { cmSmPinRequestResSend(kPeer, 4, pin); }, DM_SM_PIN_REQUEST_RES,
         [](const void *p) {
             const DmSmPinRequestRes *r = (const DmSmPinRequestRes *)p;
             EXPECT_EQ(r->pinLength, 4);
             EXPECT_EQ(memcmp(r->pin, pin, 4), 0);
         }},
        {"pin of 17 bytes refused", [] { uint8_t p17[17] = {}; cmSmPinRequestResSend(kPeer, 17, p17); },
         DM_SM_PIN_REQUEST_RES, [](const void *p) { EXPECT_EQ(((const DmSmPinRequestRes *)p)->pinLength, 0); }},
        {"link key from a record", [] { cmSmLinkKeyRequestResSend(kPeer, key); }, DM_SM_LINK_KEY_REQUEST_RES,
         [](const void *p) {
             const DmSmLinkKeyRequestRes *r = (const DmSmLinkKeyRequestRes *)p;
             EXPECT_EQ(r->valid, 1);
             EXPECT_EQ(memcmp(r->key, key, 16), 0);
         }},
        {"no link key", [] { cmSmLinkKeyRequestNegResSend(kPeer); }, DM_SM_LINK_KEY_REQUEST_RES,
         [](const void *p) { EXPECT_EQ(((const DmSmLinkKeyRequestRes *)p)->valid, 0); }},
        {"ssp link key", [] { cmSmLinkKeyResSend(kPeer, 5, key); }, DM_SM_SSP_LINK_KEY_REQUEST_RES,
         [](const void *p) {
             const DmSmSspLinkKeyRequestRes *r = (const DmSmSspLinkKeyRequestRes *)p;
             EXPECT_EQ(r->keyType, 5);
             // A fatal assertion returns from this lambda only, which keeps memcmp from reading
             // through null while the loop carries on with the remaining steps.
             ASSERT_NE(r->key, nullptr);
             EXPECT_EQ(memcmp(r->key, key, 16), 0);
         }},
        {"register", [] { cmSmRegisterReqSend(0, 25, 1, 0x0033, 0); }, DM_SM_REGISTER_REQ,
         [](const void *p) {
             const DmSmRegisterReq *r = (const DmSmRegisterReq *)p;
             EXPECT_EQ(r->channel, 25u);
             EXPECT_EQ(r->option, 1);
             EXPECT_EQ(r->security, 0x0033);
         }},
        {"authorise", [] { cmSmAuthoriseResSend(kPeer, 1, 1, 3, 1); }, DM_SM_AUTHORISE_RES,
         [](const void *p) {
             const DmSmAuthoriseRes *r = (const DmSmAuthoriseRes *)p;
             EXPECT_EQ(r->protocolId, 1u);
             EXPECT_EQ(r->channel, 3u);
             EXPECT_EQ(r->incoming, 1);
             EXPECT_EQ(r->authorised, 1);
         }},
        {"io capability", [] { cmSmIoCapabilityResSend(kPeer, 1, 4, 0, nullptr, nullptr); },
         DM_SM_IO_CAPABILITY_REQUEST_RES,
         [](const void *p) {
             const DmSmIoCapabilityRequestRes *r = (const DmSmIoCapabilityRequestRes *)p;
             EXPECT_EQ(r->ioCapability, 1);
             EXPECT_EQ(r->authRequirements, 4);
             EXPECT_EQ(r->oobPresent, 0);
         }},
        {"user confirm", [] { cmSmUserConfirmResSend(kPeer); }, 0x701A, nullptr},
        {"user confirm refused", [] { cmSmUserConfirmNegResSend(kPeer); }, 0x701B, nullptr},
        {"delete stored link key", [] { cmSmDeleteStoredLinkKeyReqSend(kPeer, 1); }, 0x0C12, nullptr},
        {"acl open without cache", [] { cmSmAclOpenReqSend(scQueue, kPeer); }, DM_ACL_OPEN_REQ,
         [](const void *p) { EXPECT_TRUE(deviceAddrEqual(&((const DmAclOpenReq *)p)->addr, &kPeer)); }},
        {"bonding without cache", [] { cmSmRebondReqSend(kPeer); }, DM_SM_BONDING_REQ, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        run();
        std::vector<RigMsg> sent = dmSent();
        // Exactly one primitive per request; the fatal form also guards the access to sent[0]
        // below.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type(), c.dmType);
        // Calling an empty std::function throws, so cases without a field check are skipped.
        if (c.check)
            c.check(sent[0].payload);
        // Locked requests that end at once gave the lock back; the others
        // are answered so that the next case finds it free.
        if (c.dmType == 0x0C12)
            dmStatus(DM_DELETE_STORED_LINK_KEY_CFM, 0);
        if (c.dmType == DM_SM_ENCRYPT_REQ)
            dmStatus(DM_SM_ENCRYPT_CFM, 0);
        if (c.dmType == DM_ACL_OPEN_REQ)
            dmAddr(DM_ACL_OPEN_CFM, 1);
        run();
        take(scQueue);
        // Probing after each case pins a lock that was not given back on the case that kept it,
        // named by the trace, instead of on the next one. The bonding request gets no confirm
        // here, so it must not hold the lock while it is outstanding.
        EXPECT_TRUE(dmLockFree());
    }
}

// The device manager's answers and pairing events go on to the security
// controller unchanged.
TEST_F(CmSecTest, SecurityAnswersReachTheSecurityController)
{
    const PrimType types[] = {DM_SM_AUTHENTICATE_CFM, DM_SM_PIN_REQUEST_IND, DM_SM_LINK_KEY_REQUEST_IND,
                              DM_SM_LINK_KEY_IND, DM_SM_BONDING_CFM, DM_SM_IO_CAPABILITY_REQUEST_IND,
                              DM_SM_USER_CONFIRM_REQUEST_IND, DM_SM_SIMPLE_PAIRING_COMPLETE_IND};
    for (PrimType t : types) {
        SCOPED_TRACE(t);
        dmAddr(t, 0);
        run();
        std::vector<RigMsg> got = take(scQueue);
        ASSERT_EQ(got.size(), 1u);
        // The class is compared as well as the type: the message has to arrive as a device manager
        // message, not wrapped as one of the CM's own.
        EXPECT_EQ(got[0].cls, (MsgClass)CLASS_DM);
        EXPECT_EQ(got[0].type(), t);
    }
}

// With cached page parameters the open or bonding waits for their write; a
// cancel meanwhile ends it without the device manager being asked, with a
// made-up failed confirm from the CM.
TEST_F(CmSecTest, CancelDuringCachedParameterWrite)
{
    // A procedure that starts with the parameter write, the cancel that belongs to it, and the
    // confirm its requester must receive.
    struct Case {
        const char *name;
        std::function<void()> start;
        std::function<void()> cancel;
        PrimType cfmType;
    };
    const Case cases[] = {
        {"acl open", [] { cmSmAclOpenReqSend(scQueue, kPeer); }, [] { cmSmCancelConnectReqSend(kPeer); },
         DM_ACL_OPEN_CFM},
        {"bonding", [] { cmSmRebondReqSend(kPeer); }, [] { cmSmCancelBondingReqSend(kPeer, 1); },
         DM_SM_BONDING_CFM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cache entry for this peer is what puts the writes ahead of the request; without one
        // the open and the bonding go out directly, as the table in
        // SecurityRequestsReachTheDeviceManager shows. It is stored again for each case.
        cmParamCacheStore(&cm()->dmSide.cache, &kPeer, 0x1234, 1, 1);
        c.start();
        run();
        std::vector<RigMsg> sent = dmSent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type(), DM_WRITE_CACHED_CLOCK_OFFSET_REQ);
        // In this state the writes are under way and the device manager has not yet been asked for
        // the link or the bonding.
        EXPECT_EQ(cm()->dmVar.state, scConnectInit_s);
        c.cancel();
        run();
        // There is nothing at the device manager to cancel yet, so the cancel sends nothing and is
        // only remembered.
        EXPECT_TRUE(dmSent().empty());
        dmAddr(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, 0);
        run();
        sent = dmSent();
        ASSERT_EQ(sent.size(), 1u);
        // The cancel does not cut the writes short: the page mode still follows the clock offset,
        // and the cancel takes effect only once both are confirmed.
        EXPECT_EQ(sent[0].type(), DM_WRITE_CACHED_PAGE_MODE_REQ);
        dmAddr(DM_WRITE_CACHED_PAGE_MODE_CFM, 0);
        run();
        EXPECT_TRUE(dmSent().empty()); // neither the open nor the bonding
        std::vector<RigMsg> got = take(scQueue);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type(), c.cfmType);
        // The two confirms report failure differently, the open by success 0 and the bonding by a
        // status. The user field is cmQueue, the same value dmAddr puts into a confirm coming from
        // the device manager.
        if (c.cfmType == DM_ACL_OPEN_CFM) {
            EXPECT_EQ(got[0].as<DmAclOpenCfm>()->success, 0);
            EXPECT_EQ(got[0].as<DmAclOpenCfm>()->user, cmQueue);
        } else {
            EXPECT_EQ(got[0].as<DmSmBondingCfm>()->status, 22);
        }
        // State, cancel flag and lock must all be back at rest, because the next case runs on the
        // same CM.
        EXPECT_EQ(cm()->dmVar.state, scNull_s);
        EXPECT_EQ(cm()->sec.cancelPending, 0);
        EXPECT_TRUE(dmLockFree());
    }
}

// Without a cancel the device manager is asked after the write, and its
// confirm ends the exchange and reaches the requester.
TEST_F(CmSecTest, AclOpenAfterCachedParameterWrite)
{
    cmParamCacheStore(&cm()->dmSide.cache, &kPeer, 0x1234, 1, 1);
    cmSmAclOpenReqSend(scQueue, kPeer);
    run();
    // The writes are answered one after the other, as each is sent only after the confirm of the
    // one before. Taking them here leaves the open alone in the later count.
    dmSent();
    dmAddr(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, 0);
    run();
    dmSent();
    dmAddr(DM_WRITE_CACHED_PAGE_MODE_CFM, 0);
    run();
    std::vector<RigMsg> sent = dmSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), DM_ACL_OPEN_REQ);
    // From here on the open is with the device manager, unlike in scConnectInit_s, where a cancel
    // would stay inside the CM.
    EXPECT_EQ(cm()->dmVar.state, scConnect_s);
    // A cancel now goes to the controller.
    cmSmCancelConnectReqSend(kPeer);
    run();
    sent = dmSent();
    ASSERT_EQ(sent.size(), 1u);
    // The cancel alone does not end the exchange; the open's own confirm does. The single message
    // on scQueue shows that the CM adds no made-up confirm in this state.
    dmAddr(DM_ACL_OPEN_CFM, 1);
    run();
    EXPECT_EQ(cm()->dmVar.state, scNull_s);
    std::vector<RigMsg> got = take(scQueue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), DM_ACL_OPEN_CFM);
}

// The open's confirm reaches its requester even when another request holds
// the DM lock by then.
TEST_F(CmSecTest, AclOpenConfirmReachesItsRequesterAfterTheLockMoved)
{
    // No parameters are cached, so the open goes straight out, and the lock is free again before
    // its confirm arrives; that is why the read below can be sent.
    cmSmAclOpenReqSend(scQueue, kPeer);
    run();
    ASSERT_EQ(dmSent().size(), 1u);
    CmQueueReq *r = (CmQueueReq *)sched_zalloc(sizeof(CmQueueReq));
    r->type = CM_READ_SCAN_ENABLE_REQ;
    r->queueId = pbapAppQueue;
    request(r);
    ASSERT_EQ(dmSent().size(), 1u); // the scan-enable read holds the lock now
    dmAddr(DM_ACL_OPEN_CFM, 1);
    run();
    // A confirm handed to whoever holds the lock would turn up here. The requester of the open has
    // to be remembered separately from the lock.
    EXPECT_TRUE(take(pbapAppQueue).empty());
    std::vector<RigMsg> got = take(scQueue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type(), DM_ACL_OPEN_CFM);
    // The read is still outstanding after the open's confirm, so its own confirm must still find
    // pbapAppQueue as requester.
    dmStatus(DM_READ_SCAN_ENABLE_CFM, 0);
    run();
    EXPECT_EQ(take(pbapAppQueue).size(), 1u);
}

// Incoming accesses to channels nobody registered are refused at once; an
// incoming L2CAP channel to a peer already granted on that PSM is granted
// at once; the rest is for the security controller.
TEST_F(CmSecTest, AuthoriseIndFilter)
{
    // What becomes of the indication: the CM answers the device manager itself with no or yes, or
    // passes it to the security controller.
    enum Outcome { REFUSED, GRANTED, TO_SC };
    // The fields of the indication and the registrations to set up before it. l2caGranted has an
    // effect only together with l2caRegistered, as it marks the open channel made for that flag.
    struct Case {
        const char *name;
        uint32_t protocolId;
        uint32_t channel;
        uint8_t incoming;
        bool l2caRegistered;
        bool l2caGranted;
        bool rfcRegistered;
        Outcome outcome;
    };
    // Protocol 0 is L2CAP with the PSM in channel, protocol 1 is RFCOMM with the server channel.
    // BNEP is therefore looked up as PSM 15 under protocol 0. An outgoing access is passed on even
    // when its PSM is unregistered.
    const Case cases[] = {
        {"incoming L2CAP, unregistered PSM", 0, 25, 1, false, false, false, REFUSED},
        {"incoming RFCOMM, unregistered channel", 1, 3, 1, false, false, false, REFUSED},
        {"incoming BNEP, nobody registered", 0, 15, 1, false, false, false, REFUSED},
        {"outgoing L2CAP, unregistered PSM", 0, 25, 0, false, false, false, TO_SC},
        {"incoming RFCOMM, registered", 1, 3, 1, false, false, true, TO_SC},
        {"incoming L2CAP, registered, not granted", 0, 25, 1, true, false, false, TO_SC},
        {"incoming L2CAP, granted on an open channel", 0, 25, 1, true, true, false, GRANTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one CM, so registrations of the previous case are removed first; a
        // leftover owner would turn a refusal into something else.
        for (l2CaConnection &s : cm()->l2caVar.connectVar)
            s = l2CaConnection{};
        for (theLogicalLink &l : cm()->rfcVar.connectionVar)
            l.owner = 0;
        if (c.l2caRegistered) {
            // Slot 0 is a connected channel to the peer on PSM 25, which may carry a grant; slot 1
            // waits for the next channel on the same PSM and starts without one.
            l2CaConnection &open = cm()->l2caVar.connectVar[0];
            open.owner = a2dpAppQueue;
            open.psm = 25;
            open.addr = kPeer;
            open.state = l2capConnected_s;
            open.authorised = c.l2caGranted;
            l2CaConnection &next = cm()->l2caVar.connectVar[1];
            next.owner = a2dpAppQueue;
            next.psm = 25;
            next.addr = kPeer;
        }
        if (c.rfcRegistered) {
            // Slot index 2 and server channel 3 differ, so a lookup by index instead of by
            // serverChannel would not pass.
            cm()->rfcVar.connectionVar[2].owner = hfpAppQueue;
            cm()->rfcVar.connectionVar[2].serverChannel = 3;
        }
        DmSmAuthoriseInd *ind = (DmSmAuthoriseInd *)sched_zalloc(sizeof(DmSmAuthoriseInd));
        ind->type = DM_SM_AUTHORISE_IND;
        ind->addr = kPeer;
        ind->protocolId = c.protocolId;
        ind->channel = c.channel;
        ind->incoming = c.incoming;
        dmRaw(ind);
        run();
        std::vector<RigMsg> sent = dmSent();
        std::vector<RigMsg> toSc = take(scQueue);
        // A forwarded indication must not be answered by the CM too, since the decision then
        // belongs to the security controller.
        if (c.outcome == TO_SC) {
            EXPECT_TRUE(sent.empty());
            ASSERT_EQ(toSc.size(), 1u);
            EXPECT_EQ(toSc[0].type(), DM_SM_AUTHORISE_IND);
            continue;
        }
        EXPECT_TRUE(toSc.empty());
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].type(), DM_SM_AUTHORISE_RES);
        const DmSmAuthoriseRes *res = sent[0].as<DmSmAuthoriseRes>();
        // The response repeats channel and protocol of the indication, so the device manager can
        // tell which access was decided.
        EXPECT_EQ(res->authorised, c.outcome == GRANTED ? 1 : 0);
        EXPECT_EQ(res->channel, c.channel);
        EXPECT_EQ(res->protocolId, c.protocolId);
        if (c.outcome == GRANTED) {
            // The grant found on slot 0 is carried over to the waiting slot 1, which was set up
            // with authorised clear.
            EXPECT_EQ(cm()->l2caVar.connectVar[1].authorised, 1);
        }
    }
}

// The security controller's grant of an incoming L2CAP access is kept for
// the channel that follows it.
TEST_F(CmSecTest, GrantedL2capAccessMarksTheChannel)
{
    // The last argument is the protocol, 0 for L2CAP, and the 25 before it is the PSM.
    cmSmAuthoriseResSend(kPeer, 1, 1, 25, 0);
    run();
    dmSent();
    // The slot is filled in only after the grant, so the grant has to be kept by peer and PSM
    // until a channel shows up.
    l2CaConnection &slot = cm()->l2caVar.connectVar[4];
    slot.psm = 25;
    slot.addr = kPeer;
    const BdAddr other{0x654321, 0x5E, 0x1A2B};
    // The wrong peer is tried first: it must neither match nor use up the grant, which the next
    // line still needs. The other address differs from kPeer in its first part only, so comparing
    // just the rest would wrongly match.
    EXPECT_FALSE(cmAuthorisedL2capMatch(cm(), &other, 25));
    EXPECT_TRUE(cmAuthorisedL2capMatch(cm(), &kPeer, 25));
    EXPECT_EQ(slot.authorised, 1);
    EXPECT_FALSE(cmAuthorisedL2capMatch(cm(), &kPeer, 25)); // used once
}

// Only the answer to the running repair counts.
TEST_F(CmSecTest, OldRepairIdIgnored)
{
    // Puts the CM directly into a running repair with id 7. The last argument of the answer is the
    // id it belongs to, so the answer with 6 leaves the repair pending and the one with 7 ends it.
    cm()->sec.repairPending = 1;
    cm()->sec.repairId = 7;
    cmSmRepairResSend(kPeer, 1, 6);
    run();
    EXPECT_EQ(cm()->sec.repairPending, 1);
    cmSmRepairResSend(kPeer, 1, 7);
    run();
    EXPECT_EQ(cm()->sec.repairPending, 0);
    cmSmRepairResSend(kPeer, 1, 7); // nothing pending any more
    run();
    EXPECT_EQ(cm()->sec.repairPending, 0);
}

// A re-pairing is wanted only after a failed access with a simple-pairing key.
TEST_F(CmSecTest, RepairWantedAfterSimplePairingKey)
{
    struct Case { uint8_t keyType; uint8_t failure; bool wanted; };
    // Key types 4 and 5 with a failure want a repair; type 0 does not, and neither does type 5
    // without a failure. 254 is not sent as a key type but marks the case in which no link key was
    // answered.
    const Case cases[] = {{4, 5, true}, {5, 5, true}, {0, 5, false}, {254, 5, false}, {5, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyType);
        // Key type and failure are kept in the CM, so what the previous case left is cleared
        // before each one.
        cmRepairReset(cm());
        uint8_t key[16] = {};
        if (c.keyType != 254) {
            // The CM notes the key type while passing this response on; the decision below relies
            // on that, not on the key itself.
            cmSmLinkKeyResSend(kPeer, c.keyType, key);
            run();
            dmSent();
        }
        // The failure is set directly, after the key, in place of a real refused access.
        cm()->sec.accessFailure = c.failure;
        EXPECT_EQ(cmRepairWanted(cm()), c.wanted);
    }
}

} // namespace
