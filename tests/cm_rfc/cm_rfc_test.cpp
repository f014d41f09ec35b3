// RFCOMM channels through the real connection manager, with RFCOMM, the
// device manager and the security controller recorded and answered by the
// test: what the CM sends down and what it answers up, step by step.
#include "tests/cm_core/cm_rig.h"

#include <algorithm>
#include <iterator>
#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "drivers/profile_managers/connection_manager/cm_sm_prim.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "stack/rfcomm/rfc_prim.h"

namespace {

const BdAddr kPhone{0x123456, 0x5E, 0x1A2B};
constexpr uint8_t kMux = 3;
constexpr uint8_t kLocal = 5;
constexpr uint8_t kRemote = 2;
constexpr PrimType OP_WRITE_LINK_POLICY = 0x080D;
constexpr PrimType OP_READ_CLOCK_OFFSET = 0x041F;

class CmRfcTest : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        drain();
    }

    void drain()
    {
        take(dmQueue);
        take(scQueue);
        take(sdQueue);
        take(rfcQueue);
        take(sppQueue);
    }

    void aclUp()
    {
        auto *ind = static_cast<DmAclOpenedInd *>(sched_zalloc(sizeof(DmAclOpenedInd)));
        ind->type = DM_ACL_OPENED_IND;
        ind->addr = kPhone;
        ind->incoming = 1;
        dmRaw(ind);
        // The CM reads the phone's features under the DM lock first.
        take(dmQueue);
        auto *f = static_cast<DmReadRemoteFeaturesCfm *>(sched_zalloc(sizeof(DmReadRemoteFeaturesCfm)));
        f->type = DM_READ_REMOTE_FEATURES_CFM;
        f->user = cmQueue;
        f->addr = kPhone;
        dmRaw(f);
        take(dmQueue);
        take(scQueue);
        take(sppQueue);
    }

    void aclDown(uint8_t reason)
    {
        auto *gone = static_cast<DmAclClosedInd *>(sched_zalloc(sizeof(DmAclClosedInd)));
        gone->type = DM_ACL_CLOSED_IND;
        gone->addr = kPhone;
        gone->reason = reason;
        dmRaw(gone);
    }

    // Answers every scan-enable write the CM sent with the status, and
    // every link-policy write (the mode engine's and the connect's) and the
    // clock-offset refresh at a connect's end and the cached page parameters
    // written before a page as done.
    // Returns the types of every DM request it saw.
    std::vector<PrimType> answerScan(uint8_t status)
    {
        std::vector<PrimType> seen;
        for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
            seen.push_back(m.type());
            answer(m, status);
        }
        return seen;
    }

    void answer(const RigMsg &m, uint8_t status)
    {
        if (m.type() == OP_WRITE_SCAN_ENABLE) {
            dmStatus(DM_WRITE_SCAN_ENABLE_CFM, status);
        } else if (m.type() == OP_WRITE_LINK_POLICY) {
            auto *c = static_cast<DmAddrCfm *>(sched_zalloc(sizeof(DmWriteLinkPolicyCfm)));
            c->type = DM_WRITE_LINK_POLICY_CFM;
            c->user = cmQueue;
            c->addr = m.as<DmWriteLinkPolicyReq>()->link.addr;
            dmRaw(c);
        } else if (m.type() == OP_READ_CLOCK_OFFSET) {
            auto *c = static_cast<DmReadClockOffsetCfm *>(sched_zalloc(sizeof(DmReadClockOffsetCfm)));
            c->type = DM_READ_CLOCK_OFFSET_CFM;
            c->user = cmQueue;
            c->addr = kPhone;
            c->clockOffset = 0x1234;
            dmRaw(c);
        } else if (m.type() == DM_CLEAR_PARAM_CACHE_REQ) {
            dmStatus(DM_CLEAR_PARAM_CACHE_CFM, 0);
        } else if (m.type() == DM_WRITE_CACHED_CLOCK_OFFSET_REQ) {
            dmStatus(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, 0);
        } else if (m.type() == DM_WRITE_CACHED_PAGE_MODE_REQ) {
            dmStatus(DM_WRITE_CACHED_PAGE_MODE_CFM, 0);
        }
    }

    std::vector<PrimType> rfcTypes()
    {
        std::vector<PrimType> out;
        for (const RigMsg &m : take(rfcQueue))
            out.push_back(m.type());
        return out;
    }

    template <typename T> const T *lastUp(QueueId q, PrimType type)
    {
        const T *found = nullptr;
        for (const RigMsg &m : take(q))
            if ((m.cls == CM_PRIM || m.cls == SC_PRIM) && m.type() == type)
                found = m.as<T>();
        return found;
    }

    void connectAble(uint16_t acceptTimeout)
    {
        request(cmBuildConnectAbleReq(sppQueue, 0, acceptTimeout, 1012, kLocal, 0x0107, 0x1101));
        answerScan(0);
    }

    // The phone starts a multiplexer (answered frame size `muxFrame`) and
    // opens a DLC on the channel with frame size `dlcFrame`.
    std::vector<PrimType> incoming(uint16_t muxFrame, uint16_t dlcFrame, uint8_t creditFlow)
    {
        auto *s = primNew<RfcStartInd>(RFC_START_IND);
        s->addr = kPhone;
        s->mux = kMux;
        s->params.maxFrame = muxFrame;
        post(CLASS_RFCOMM, s);
        auto *c = primNew<RfcStartCompleteInd>(RFC_START_COMPLETE_IND);
        c->mux = kMux;
        c->params.maxFrame = muxFrame;
        post(CLASS_RFCOMM, c);
        auto *p = primNew<RfcParnegInd>(RFC_PARNEG_IND);
        p->mux = kMux;
        p->channel = kLocal;
        p->params.maxFrame = dlcFrame;
        p->params.creditFlow = creditFlow;
        p->params.credits = 4;
        post(CLASS_RFCOMM, p);
        auto *e = primNew<RfcEstablishInd>(RFC_ESTABLISH_IND);
        e->mux = kMux;
        e->channel = kLocal;
        post(CLASS_RFCOMM, e);
        return answerScan(0);
    }

    void connectOut()
    {
        request(cmBuildConnectExtReq(sppQueue, kLocal, kRemote, 1012, 0x0830, kPhone));
    }

    void startCfm(uint8_t result, uint16_t frame)
    {
        auto *c = primNew<RfcStartCfm>(RFC_START_CFM);
        c->addr = kPhone;
        c->mux = kMux;
        c->result = result;
        c->params.maxFrame = frame;
        post(CLASS_RFCOMM, c);
    }

    void parnegCfm(uint16_t frame)
    {
        auto *c = primNew<RfcParnegCfm>(RFC_PARNEG_CFM);
        c->mux = kMux;
        c->channel = kLocal;
        c->params.maxFrame = frame;
        c->params.creditFlow = 1;
        c->params.credits = 7;
        post(CLASS_RFCOMM, c);
    }

    void establishCfm(uint16_t result)
    {
        auto *c = primNew<RfcEstablishCfm>(RFC_ESTABLISH_CFM);
        c->mux = kMux;
        c->channel = kLocal;
        c->result = result;
        post(CLASS_RFCOMM, c);
        // A DLC that came up has the device's link policy written next.
        answerScan(0);
    }

    void releaseInd(uint16_t reason)
    {
        auto *r = primNew<RfcReleaseInd>(RFC_RELEASE_IND);
        r->mux = kMux;
        r->channel = kLocal;
        r->reason = reason;
        post(CLASS_RFCOMM, r);
    }

    // An outgoing connect up to rfcConnected_s, the phone's ACL already up.
    void connected()
    {
        aclUp();
        connectOut();
        // Page parameters kept from an earlier connect go down first.
        answerScan(0);
        startCfm(0, 2000);
        parnegCfm(1012);
        establishCfm(0);
        const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
        ASSERT_NE(cfm, nullptr);
        ASSERT_EQ(cfm->result, 0);
        drain();
    }

    theLogicalLink *slot() { return &cm()->rfcVar.connectionVar[0]; }
};

TEST_F(CmRfcTest, RegisterTakesAPooledChannelOrAsksRfcomm)
{
    const uint32_t uuids[] = {0x1101};
    request(cmBuildRegisterReq(sppQueue, uuids, 1));
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_REGISTER_REQ});
    EXPECT_NE(lastUp<CmServiceUuidsInd>(sdQueue, CM_SERVICE_UUIDS_IND), nullptr);
    auto *cfm = primNew<RfcRegisterCfm>(RFC_REGISTER_CFM);
    cfm->channel = kLocal;
    cfm->accepted = 1;
    post(CLASS_RFCOMM, cfm);
    const CmRegisterCfm *up = lastUp<CmRegisterCfm>(sppQueue, CM_REGISTER_CFM);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->serverChannel, kLocal);
    EXPECT_EQ(up->result, 0);

    // Freed, the channel is handed out again without RFCOMM.
    post(CM_PRIM, cmBuildFreeServerChannelReq(kLocal));
    request(cmBuildRegisterReq(sppQueue, nullptr, 0));
    EXPECT_TRUE(rfcTypes().empty());
    up = lastUp<CmRegisterCfm>(sppQueue, CM_REGISTER_CFM);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->serverChannel, kLocal);

    // In use, a new one is asked for; RFCOMM's refusal answers 19.
    request(cmBuildRegisterReq(sppQueue, nullptr, 0));
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_REGISTER_REQ});
    cfm = primNew<RfcRegisterCfm>(RFC_REGISTER_CFM);
    post(CLASS_RFCOMM, cfm);
    up = lastUp<CmRegisterCfm>(sppQueue, CM_REGISTER_CFM);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->serverChannel, 0xFF);
    EXPECT_EQ(up->result, 19);
}

TEST_F(CmRfcTest, AcceptTimerIsCappedAt2000Seconds)
{
    const struct {
        uint16_t param;
        uint32_t firesAfterS; // 0: never
    } cases[] = {{5000, 2000}, {30, 30}, {0, 0}};
    for (const auto &c : cases) {
        connectAble(c.param);
        const ScRegisterReq *reg = lastUp<ScRegisterReq>(scQueue, SC_REGISTER_REQ);
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->channel, kLocal);
        EXPECT_EQ(reg->protocolId, 1u);
        EXPECT_EQ(reg->security, 0x0107);
        EXPECT_EQ(slot()->state, idle_s) << c.param;
        EXPECT_EQ(slot()->acceptTimerArmed, c.firesAfterS ? 1 : 0) << c.param;
        uint32_t wait = c.firesAfterS ? c.firesAfterS : 3000;
        advance((wait - 1) * 1000000u);
        EXPECT_EQ(lastUp<CmConnectAbleCfm>(sppQueue, CM_CONNECT_ABLE_CFM), nullptr) << c.param;
        advance(1000000u);
        answerScan(0);
        const CmConnectAbleCfm *cfm = lastUp<CmConnectAbleCfm>(sppQueue, CM_CONNECT_ABLE_CFM);
        if (!c.firesAfterS) {
            EXPECT_EQ(cfm, nullptr);
            request(cmBuildCancelConnectAbleReq(sppQueue, kLocal));
            answerScan(0);
            EXPECT_NE(lastUp<CmResultCfm>(sppQueue, CM_CANCEL_CONNECT_ABLE_CFM), nullptr);
        } else {
            ASSERT_NE(cfm, nullptr) << c.param;
            EXPECT_EQ(cfm->result, 1);
        }
        EXPECT_NE(lastUp<ScDeregisterReq>(scQueue, SC_DEREGISTER_REQ), nullptr) << c.param;
        EXPECT_EQ(slot()->serverChannel, 0xFF) << c.param;
        drain();
    }
}

TEST_F(CmRfcTest, SecondConnectAbleOnTheChannelIsRefused)
{
    connectAble(0);
    drain();
    request(cmBuildConnectAbleReq(sppQueue, 0, 0, 1012, kLocal, 0x0107, 0x1101));
    const CmConnectAbleCfm *cfm = lastUp<CmConnectAbleCfm>(sppQueue, CM_CONNECT_ABLE_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 12);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

TEST_F(CmRfcTest, IncomingMultiplexerOf2000GivesTheDlc1012)
{
    aclUp();
    connectAble(0);
    drain();
    incoming(2000, 2000, 1);
    std::vector<RigMsg> down = take(rfcQueue);
    ASSERT_EQ(down.size(), 4u);
    ASSERT_EQ(down[0].type(), RFC_START_RES);
    EXPECT_EQ(down[0].as<RfcStartRes>()->accept, 1);
    EXPECT_EQ(down[0].as<RfcStartRes>()->params.maxFrame, 1013);
    ASSERT_EQ(down[1].type(), RFC_PARNEG_RES);
    EXPECT_EQ(down[1].as<RfcParnegRes>()->params.maxFrame, 1012);
    EXPECT_EQ(down[1].as<RfcParnegRes>()->params.credits, 7);
    ASSERT_EQ(down[2].type(), RFC_ESTABLISH_RES);
    EXPECT_EQ(down[2].as<RfcEstablishRes>()->accept, 1);
    // Once connected, the 18 credits noted at the negotiation go to the peer.
    ASSERT_EQ(down[3].type(), RFC_DATAREAD_RES);
    EXPECT_EQ(down[3].as<RfcDataReq>()->credits, 18);
    const CmConnectAbleCfm *cfm = lastUp<CmConnectAbleCfm>(sppQueue, CM_CONNECT_ABLE_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->linkId, kMux);
    EXPECT_EQ(cfm->maxFrameSize, 1012);
    EXPECT_EQ(slot()->state, rfcConnected_s);
    EXPECT_EQ(slot()->peerCredits, 4);
    EXPECT_EQ(slot()->creditsToGive, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

TEST_F(CmRfcTest, IncomingDlcWithoutAWaitingChannelIsReleased)
{
    aclUp();
    incoming(1000, 1000, 0);
    std::vector<PrimType> down = rfcTypes();
    EXPECT_EQ(down, (std::vector<PrimType>{RFC_START_RES, RFC_RELEASE_REQ, RFC_ESTABLISH_RES}));
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

// An accept on an ACL that another link already uses: the link takes the
// ACL's mode as its own, and when that is sniff or park it asks for active,
// which takes the ACL out of it and tells both links.
TEST_F(CmRfcTest, AcceptOnABusyAclInLowPowerAsksForActive)
{
    constexpr PrimType OP_EXIT_SNIFF = 0x0804;
    constexpr PrimType OP_EXIT_PARK = 0x0806;
    const struct {
        uint8_t mode;
        std::vector<PrimType> exit;
    } cases[] = {{0, {}}, {2, {OP_EXIT_SNIFF}}, {3, {OP_EXIT_PARK}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        aclUp();
        cmAclRecordOf(cm(), &kPhone)->mode = c.mode;
        l2CaConnection &other = cm()->l2caVar.connectVar[0];
        other.state = l2capConnected_s;
        other.addr = kPhone;
        other.cid = 0x0041;
        other.owner = avQueue;
        other.lp.currentMode = c.mode;
        connectAble(0);
        std::vector<PrimType> dm = incoming(1013, 1012, 0);
        std::vector<PrimType> exits;
        std::copy_if(dm.begin(), dm.end(), std::back_inserter(exits),
                     [](PrimType t) { return t == OP_EXIT_SNIFF || t == OP_EXIT_PARK; });
        EXPECT_EQ(exits, c.exit);
        // No policy write: the ACL's policy already serves the other link.
        EXPECT_EQ(std::count(dm.begin(), dm.end(), OP_WRITE_LINK_POLICY), 0);
        std::vector<RigMsg> up = take(sppQueue);
        ASSERT_FALSE(up.empty());
        ASSERT_EQ(up[0].type(), CM_CONNECT_ABLE_CFM);
        EXPECT_EQ(up[0].as<CmConnectAbleCfm>()->result, 0);
        EXPECT_EQ(slot()->state, rfcConnected_s);
        EXPECT_EQ(slot()->lp.currentMode, c.mode);
        if (!c.exit.empty()) {
            auto *ind = static_cast<DmModeChangeInd *>(sched_zalloc(sizeof(DmModeChangeInd)));
            ind->type = DM_MODE_CHANGE_IND;
            ind->addr = kPhone;
            ind->mode = 0;
            dmRaw(ind);
            const CmRfcModeChangeInd *mc = lastUp<CmRfcModeChangeInd>(sppQueue, CM_RFC_MODE_CHANGE_IND);
            ASSERT_NE(mc, nullptr);
            EXPECT_EQ(mc->mode, 0);
            EXPECT_EQ(mc->result, 0);
            EXPECT_EQ(slot()->lp.currentMode, 0);
        }
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cmL2caSlotFree(cm(), &other);
        releaseInd(8);
        aclDown(0x13);
        drain();
        take(avQueue);
    }
}

TEST_F(CmRfcTest, OutgoingConnectStepByStep)
{
    aclUp();
    connectOut();
    std::vector<RigMsg> dm = take(dmQueue);
    ASSERT_FALSE(dm.empty());
    EXPECT_EQ(dm[0].type(), DM_SM_REGISTER_OUTGOING_REQ);
    std::vector<RigMsg> down = take(rfcQueue);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(down[0].type(), RFC_START_REQ);
    EXPECT_EQ(down[0].as<RfcStartReq>()->params.baud, 0xFF);
    EXPECT_EQ(down[0].as<RfcStartReq>()->params.maxFrame, 1013);
    startCfm(1, 0);
    EXPECT_EQ(cm()->rfcVar.connectState, CM_RFC_START_PENDING);
    startCfm(0, 2000);
    down = take(rfcQueue);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(down[0].type(), RFC_PARNEG_REQ);
    EXPECT_EQ(down[0].as<RfcParnegReq>()->params.maxFrame, 1012);
    EXPECT_EQ(down[0].as<RfcParnegReq>()->params.credits, 7);
    EXPECT_EQ(down[0].as<RfcParnegReq>()->remoteChannel, kRemote);
    parnegCfm(1012);
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_ESTABLISH_REQ});
    establishCfm(0);
    const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->linkId, kMux);
    EXPECT_EQ(cfm->serverChannel, kLocal);
    EXPECT_EQ(cfm->maxFrameSize, 1012);
    EXPECT_EQ(slot()->state, rfcConnected_s);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

TEST_F(CmRfcTest, UnknownRecordHandleIsAnswered20AndNothingGoesDown)
{
    request(cmBuildConnectReq(sppQueue, kLocal, 0x10001, 1012, 0, nullptr, 0x0830, kPhone));
    const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 20);
    EXPECT_TRUE(rfcTypes().empty());
    EXPECT_TRUE(take(dmQueue).empty());
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

TEST_F(CmRfcTest, EndsOfAConnection)
{
    const struct {
        bool ownRelease;
        uint16_t reason;
        uint8_t result;
        bool stays;
    } cases[] = {
        {true, 0, 16, false},  {true, 8, 16, false}, {true, 9, 23, false}, {true, 5, 21, true},
        {false, 9, 23, false}, {false, 8, 15, false},
    };
    for (const auto &c : cases) {
        connected();
        if (c.ownRelease) {
            request(cmBuildReleaseReq(kMux, kLocal));
            // The mode engine keeps the ACL active with a link-policy write.
            answerScan(0);
            EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_RELEASE_REQ});
            EXPECT_EQ(slot()->state, rfcRelease_s);
        }
        releaseInd(c.reason);
        // A DLC RFCOMM kept stays on the ACL: the device's own policy, with
        // its low-power modes, is written back before the answer.
        int policyWrites = 0;
        for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
            policyWrites += m.type() == OP_WRITE_LINK_POLICY;
            answer(m, 0);
        }
        EXPECT_EQ(policyWrites, c.stays ? 1 : 0) << c.reason;
        const CmDisconnectInd *ind = lastUp<CmDisconnectInd>(sppQueue, CM_DISCONNECT_IND);
        ASSERT_NE(ind, nullptr) << c.reason;
        EXPECT_EQ(ind->result, c.result) << c.ownRelease << " " << c.reason;
        EXPECT_EQ(ind->cause, c.reason);
        EXPECT_EQ(cm()->serviceLockHeld, 0) << c.reason;
        std::vector<PrimType> down = rfcTypes();
        if (c.stays) {
            EXPECT_EQ(slot()->state, rfcConnected_s);
            EXPECT_TRUE(down.empty());
            // The peer's end then frees it.
            releaseInd(8);
            down = rfcTypes();
        }
        EXPECT_EQ(slot()->serverChannel, 0xFF);
        // The last DLC gone, the multiplexer closes at once.
        EXPECT_EQ(down, std::vector<PrimType>{RFC_CLOSE_REQ}) << c.reason;
        // The ACL goes for the next case.
        aclDown(0x13);
        drain();
    }
}

TEST_F(CmRfcTest, OwnReleaseEndsTheScoLinkBeforeTheDlc)
{
    connected();
    constexpr uint16_t kSco = 0x0101;
    slot()->sco.handle = kSco;
    request(cmBuildReleaseReq(kMux, kLocal));
    std::vector<RigMsg> sync;
    for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
        if (m.type() == DM_SYNC_DISCONNECT_REQ)
            sync.push_back(m);
        answer(m, 0);
    }
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0].as<DmSyncDisconnectReq>()->handle, kSco);
    EXPECT_EQ(sync[0].as<DmSyncDisconnectReq>()->reason, 0x13);
    EXPECT_EQ(slot()->state, rfcRelease_s);
    EXPECT_TRUE(rfcTypes().empty());
    EXPECT_EQ(cm()->dmLockHeld, 1);
    // The SCO link gone, the DLC is released and the DM side is free.
    auto *gone = static_cast<DmSyncDisconnectCfm *>(sched_zalloc(sizeof(DmSyncDisconnectCfm)));
    gone->type = DM_SYNC_DISCONNECT_CFM;
    gone->user = cmQueue;
    gone->handle = kSco;
    gone->addr = kPhone;
    dmRaw(gone);
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_RELEASE_REQ});
    EXPECT_EQ(cm()->dmLockHeld, 0);
    releaseInd(0);
    const CmDisconnectInd *ind = lastUp<CmDisconnectInd>(sppQueue, CM_DISCONNECT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 16);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

// An own release on an ACL that keeps another link (an L2CAP channel that
// asked for sniff): the end waits for the device's policy to be written
// back; then the release is answered with its result and cause, the SCO
// table entry goes, the multiplexer closes once unused and the channel's
// sniff is asked for again unless the DLC stayed. A multiplexer the peer
// closes meanwhile ends the release at once, and only once.
TEST_F(CmRfcTest, OwnReleaseWithALinkLeftEndsAfterThePolicyIsBack)
{
    constexpr PrimType OP_SNIFF = 0x0803;
    const struct {
        uint16_t reason;
        uint8_t result;
        bool stays;
        bool closedMeanwhile;
    } cases[] = {{0, 16, false, false}, {9, 23, false, false}, {5, 21, true, false}, {0, 15, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        connected();
        l2CaConnection &other = cm()->l2caVar.connectVar[0];
        other.state = l2capConnected_s;
        other.addr = kPhone;
        other.cid = 0x0041;
        other.owner = avQueue;
        other.lp.requestedMode = 2;
        slot()->sco.index = 2;
        cm()->scoVar.table[1] = CM_SCO_TABLE_RESERVED;
        request(cmBuildReleaseReq(kMux, kLocal));
        answerScan(0);
        EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_RELEASE_REQ});

        releaseInd(c.reason);
        RigMsg w = nextDm();
        ASSERT_EQ(w.type(), OP_WRITE_LINK_POLICY);
        EXPECT_EQ(w.as<DmWriteLinkPolicyReq>()->settings, 0x000D);
        EXPECT_EQ(lastUp<CmDisconnectInd>(sppQueue, CM_DISCONNECT_IND), nullptr);
        EXPECT_TRUE(rfcTypes().empty());
        EXPECT_EQ(slot()->state, rfcRelease_s);
        EXPECT_EQ(cm()->serviceLockHeld, 1);

        std::vector<RigMsg> up;
        if (c.closedMeanwhile) {
            auto *closed = primNew<RfcCloseInd>(RFC_CLOSE_IND);
            closed->mux = kMux;
            post(CLASS_RFCOMM, closed);
            up = take(sppQueue);
        }
        answer(w, 0);
        for (RigMsg &m : take(sppQueue))
            up.push_back(m);
        ASSERT_EQ(std::count_if(up.begin(), up.end(), [](const RigMsg &m) { return m.type() == CM_DISCONNECT_IND; }),
                  1);
        const CmDisconnectInd *ind = nullptr;
        for (const RigMsg &m : up)
            if (m.type() == CM_DISCONNECT_IND)
                ind = m.as<CmDisconnectInd>();
        EXPECT_EQ(ind->result, c.result);
        EXPECT_EQ(ind->cause, c.reason);
        EXPECT_EQ(ind->causeKind, CM_RFC_CAUSE_KIND_RFC);
        EXPECT_EQ(cm()->scoVar.table[1], CM_SCO_TABLE_FREE);
        EXPECT_EQ(slot()->state, c.stays ? rfcConnected_s : idle_s);
        bool closeSent = !c.stays && !c.closedMeanwhile;
        EXPECT_EQ(rfcTypes(), closeSent ? std::vector<PrimType>{RFC_CLOSE_REQ} : std::vector<PrimType>{});
        std::vector<PrimType> dm = dmTypes();
        EXPECT_EQ(std::count(dm.begin(), dm.end(), OP_SNIFF), c.stays ? 0 : 1);
        if (!c.stays) {
            // The channel's sniff exchange holds both locks until it ends.
            auto *ind = static_cast<DmModeChangeInd *>(sched_zalloc(sizeof(DmModeChangeInd)));
            ind->type = DM_MODE_CHANGE_IND;
            ind->addr = kPhone;
            ind->mode = 2;
            dmRaw(ind);
        }
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        cmL2caSlotFree(cm(), &other);
        if (c.stays)
            releaseInd(8);
        aclDown(0x13);
        drain();
        take(avQueue);
    }
}

TEST_F(CmRfcTest, AclLossEndsTheConnectionWith23)
{
    connected();
    aclDown(0x08);
    const CmDisconnectInd *ind = lastUp<CmDisconnectInd>(sppQueue, CM_DISCONNECT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->result, 23);
    EXPECT_EQ(slot()->serverChannel, 0xFF);
}

TEST_F(CmRfcTest, MultiplexerClosesOneSecondLaterWhileAnotherDlcIsSetUp)
{
    connected();
    // The phone opens a DLC for a channel nobody waits on: refused, noted.
    auto *p = primNew<RfcParnegInd>(RFC_PARNEG_IND);
    p->mux = kMux;
    p->channel = 9;
    post(CLASS_RFCOMM, p);
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_RELEASE_REQ});
    releaseInd(8);
    take(sppQueue);
    EXPECT_TRUE(rfcTypes().empty());
    advance(999000);
    EXPECT_TRUE(rfcTypes().empty());
    advance(1000);
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_CLOSE_REQ});
}

TEST_F(CmRfcTest, ConnectWaitingForTheCloseTakesTheMultiplexerOver)
{
    connected();
    auto *p = primNew<RfcParnegInd>(RFC_PARNEG_IND);
    p->mux = kMux;
    p->channel = 9;
    post(CLASS_RFCOMM, p);
    releaseInd(8);
    drain();
    // A new connect to the phone within the second waits for the close timer
    // (after the page parameters kept from the first connect are written).
    connectOut();
    answerScan(0);
    EXPECT_EQ(cm()->rfcVar.connectState, CM_RFC_CLOSE_PENDING);
    EXPECT_TRUE(rfcTypes().empty());
    advance(1000000);
    std::vector<RigMsg> down = take(rfcQueue);
    ASSERT_EQ(down.size(), 1u);
    ASSERT_EQ(down[0].type(), RFC_PARNEG_REQ);
    EXPECT_EQ(down[0].as<RfcParnegReq>()->mux, kMux);
    EXPECT_EQ(down[0].as<RfcParnegReq>()->params.maxFrame, 1012);
}

TEST_F(CmRfcTest, SecondConnectGoesOnOnceTheActiveLinkPolicyIsWritten)
{
    // The phone already has a connected DLC: the new connect first has the
    // mode engine keep the ACL active (a link-policy write), and only then
    // negotiates on the shared multiplexer, or, cancelled meanwhile, ends
    // 60 after the device's full policy is written back.
    const struct {
        bool cancel;
        std::vector<PrimType> down;
        int cfmResult; // -1: the connect still runs
        uint16_t lastPolicy;
    } cases[] = {
        {false, {RFC_PARNEG_REQ}, -1, 0x0001},
        {true, {}, 60, 0x000D},
    };
    for (const auto &c : cases) {
        connected();
        request(cmBuildConnectExtReq(sppQueue, 6, 4, 1012, 0x0830, kPhone));
        EXPECT_EQ(cm()->rfcVar.connectionVar[1].state, rfcConnectInit_s);
        EXPECT_TRUE(rfcTypes().empty());
        if (c.cancel)
            post(CM_PRIM, cmBuildCancelConnectReq(sppQueue, 6, kPhone));
        uint16_t lastPolicy = 0xFFFF;
        for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
            if (m.type() == OP_WRITE_LINK_POLICY)
                lastPolicy = m.as<DmWriteLinkPolicyReq>()->settings;
            answer(m, 0);
        }
        EXPECT_EQ(lastPolicy, c.lastPolicy) << c.cancel;
        std::vector<RigMsg> down = take(rfcQueue);
        std::vector<PrimType> types;
        for (const RigMsg &m : down)
            types.push_back(m.type());
        EXPECT_EQ(types, c.down) << c.cancel;
        if (!down.empty()) {
            EXPECT_EQ(down[0].as<RfcParnegReq>()->mux, kMux);
        }
        const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
        if (c.cfmResult < 0) {
            EXPECT_EQ(cfm, nullptr);
            EXPECT_EQ(cm()->rfcVar.connectionVar[1].state, rfcConnect_s);
            EXPECT_EQ(cm()->rfcVar.connectState, CM_RFC_PARNEG);
        } else {
            ASSERT_NE(cfm, nullptr);
            EXPECT_EQ(cfm->result, c.cfmResult);
            EXPECT_EQ(cm()->rfcVar.connectionVar[1].serverChannel, 0xFF);
            EXPECT_EQ(cm()->serviceLockHeld, 0);
        }
        // Either way the DM side is free again.
        EXPECT_EQ(cm()->dmLockHeld, 0) << c.cancel;
        aclDown(0x13);
        // RFCOMM reports the multiplexer gone with the ACL.
        auto *closed = primNew<RfcCloseInd>(RFC_CLOSE_IND);
        closed->mux = kMux;
        post(CLASS_RFCOMM, closed);
        EXPECT_EQ(cm()->serviceLockHeld, 0) << c.cancel;
        answerScan(0);
        drain();
        take(sppQueue);
    }
}

TEST_F(CmRfcTest, RefusedExitFromLowPowerEndsTheConnectOrRelease)
{
    // The phone's ACL sits in sniff or park under a connected DLC; the
    // device manager keeps refusing to leave it. A second connect ends with
    // the mapped result and nothing goes to RFCOMM; a release goes on in the
    // mode the ACL is in and ends as any own release. Both locks come free.
    constexpr PrimType OP_EXIT_SNIFF = 0x0804, OP_EXIT_PARK = 0x0806;
    const struct {
        const char *name;
        bool release;
        uint8_t aclMode;
        uint8_t status;
        int exits; // exit commands sent in all
        uint8_t result;
    } cases[] = {
        {"release, sniff, disallowed", true, 2, 0x0C, 4, 16},
        {"release, park, link gone", true, 3, 0x08, 1, 16},
        {"connect, sniff, unsupported", false, 2, 0x11, 4, 32},
        {"connect, park, other", false, 3, 0x1F, 4, 31},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connected();
        CmAclRecord *r = nullptr;
        cmAclRecordFind(&cm()->dmSide, &kPhone, &r);
        ASSERT_NE(r, nullptr);
        r->mode = c.aclMode;
        slot()->lp.currentMode = c.aclMode;
        slot()->lp.requestedMode = c.aclMode;
        if (c.release)
            request(cmBuildReleaseReq(kMux, kLocal));
        else
            request(cmBuildConnectExtReq(sppQueue, 6, 4, 1012, 0x0830, kPhone));
        for (int i = 0; i < c.exits; i++) {
            std::vector<PrimType> want;
            if (!c.release && i == 0)
                want.push_back(DM_SM_REGISTER_OUTGOING_REQ); // the connect's security goes first
            want.push_back(c.aclMode == 2 ? OP_EXIT_SNIFF : OP_EXIT_PARK);
            EXPECT_EQ(dmTypes(), want) << i;
            dmModeChange(kPhone, c.status, c.aclMode);
        }
        if (c.release) {
            EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_RELEASE_REQ});
            EXPECT_EQ(slot()->state, rfcRelease_s);
            EXPECT_EQ(cm()->dmLockHeld, 0);
            EXPECT_EQ(cm()->serviceLockHeld, 1);
            releaseInd(0);
            const CmDisconnectInd *ind = lastUp<CmDisconnectInd>(sppQueue, CM_DISCONNECT_IND);
            ASSERT_NE(ind, nullptr);
            EXPECT_EQ(ind->result, c.result);
            EXPECT_EQ(ind->linkId, kMux);
            rfcTypes(); // the multiplexer's close, no slot left on it
        } else {
            const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
            ASSERT_NE(cfm, nullptr);
            EXPECT_EQ(cfm->result, c.result);
            EXPECT_EQ(cm()->rfcVar.connectionVar[1].serverChannel, 0xFF);
            EXPECT_EQ(slot()->state, rfcConnected_s);
            EXPECT_TRUE(rfcTypes().empty());
        }
        answerScan(0); // the connect's end refreshes the clock offset
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        aclDown(0x13);
        auto *closed = primNew<RfcCloseInd>(RFC_CLOSE_IND);
        closed->mux = kMux;
        post(CLASS_RFCOMM, closed);
        answerScan(0);
        drain();
        take(sppQueue);
    }
}

TEST_F(CmRfcTest, AclLostWhileLeavingSniffEndsTheConnectOrRelease)
{
    // A second connect or a release waits for the ACL to leave sniff when
    // the ACL goes: the connect ends once with the loss's result (60 when it
    // was cancelled), the release reports the loss once, nothing goes to
    // RFCOMM and both locks come free; the multiplexer's later close finds
    // nothing more to tell.
    constexpr PrimType OP_EXIT_SNIFF = 0x0804;
    const struct {
        const char *name;
        bool release;
        bool cancel;
        uint8_t reason;
        uint8_t result;
    } cases[] = {
        {"connect, peer ended", false, false, 0x13, 15},
        {"connect, timeout", false, false, 0x08, 23},
        {"connect, cancelled", false, true, 0x08, 60},
        {"release, peer ended", true, false, 0x13, 15},
        {"release, timeout", true, false, 0x08, 23},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        connected();
        CmAclRecord *r = nullptr;
        cmAclRecordFind(&cm()->dmSide, &kPhone, &r);
        ASSERT_NE(r, nullptr);
        r->mode = 2;
        slot()->lp.currentMode = 2;
        slot()->lp.requestedMode = 2;
        if (c.release)
            request(cmBuildReleaseReq(kMux, kLocal));
        else
            request(cmBuildConnectExtReq(sppQueue, 6, 4, 1012, 0x0830, kPhone));
        std::vector<PrimType> dm = dmTypes();
        EXPECT_EQ(std::count(dm.begin(), dm.end(), OP_EXIT_SNIFF), 1);
        if (c.cancel)
            post(CM_PRIM, cmBuildCancelConnectReq(sppQueue, 6, kPhone));
        aclDown(c.reason);
        answerScan(0);
        auto *closed = primNew<RfcCloseInd>(RFC_CLOSE_IND);
        closed->mux = kMux;
        post(CLASS_RFCOMM, closed);
        answerScan(0);
        int cfms = 0, inds = 0;
        for (const RigMsg &m : take(sppQueue)) {
            if (m.type() == CM_CONNECT_CFM) {
                cfms++;
                EXPECT_EQ(m.as<CmConnectCfm>()->result, c.result);
            } else if (m.type() == CM_DISCONNECT_IND) {
                inds++;
                EXPECT_EQ(m.as<CmDisconnectInd>()->linkId, kMux);
                // The connected DLC beside a connect is lost with the ACL too.
                EXPECT_EQ(m.as<CmDisconnectInd>()->result, c.release ? c.result : (c.reason == 0x13 ? 15 : 23));
            }
        }
        EXPECT_EQ(cfms, c.release ? 0 : 1);
        EXPECT_EQ(inds, 1);
        EXPECT_TRUE(rfcTypes().empty());
        for (const theLogicalLink &l : cm()->rfcVar.connectionVar)
            EXPECT_EQ(l.serverChannel, CM_RFC_CHANNEL_NONE);
        EXPECT_EQ(cm()->rfcVar.connectionPtr, nullptr);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        drain();
    }
}

TEST_F(CmRfcTest, EstablishFailureRepairsOrGivesUp)
{
    const struct {
        uint16_t result;
        uint8_t keyType;
        bool repairs;
        uint8_t endResult; // when it gives up
    } cases[] = {
        {0x40, 4, true, 0}, {3, 5, true, 0}, {0x16, 4, true, 0}, {3, 0, false, 49}, {5, 4, false, 7},
    };
    for (const auto &c : cases) {
        aclUp();
        connectOut();
        startCfm(0, 2000);
        parnegCfm(1012);
        drain();
        cm()->sec.lastKeyType = c.keyType;
        cm()->sec.accessFailure = 5;
        establishCfm(c.result);
        if (!c.repairs) {
            const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
            ASSERT_NE(cfm, nullptr) << c.result;
            EXPECT_EQ(cfm->result, c.endResult) << c.result;
            EXPECT_EQ(cfm->cause, c.result);
            EXPECT_EQ(cfm->causeKind, 4);
            bool repairInd = false;
            for (const RigMsg &m : take(scQueue))
                repairInd |= m.type() == CM_SM_REPAIR_IND;
            EXPECT_EQ(repairInd, c.endResult == 49) << c.result;
        } else {
            EXPECT_EQ(cm()->rfcVar.connectState, CM_RFC_SSP_REPAIR_ESTABLISH);
            advance(299000);
            EXPECT_TRUE(take(scQueue).empty());
            advance(1000);
            std::vector<RigMsg> sc = take(scQueue);
            ASSERT_EQ(sc.size(), 1u);
            ASSERT_EQ(sc[0].type(), CM_SM_REPAIR_TIMER_IND);
            uint16_t id = cm()->sec.repairId;
            // An answer to an earlier wait is not taken.
            cmSmRepairResSend(kPhone, 1, (uint16_t)(id - 1));
            run();
            EXPECT_TRUE(rfcTypes().empty());
            cmSmRepairResSend(kPhone, 1, id);
            run();
            EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_ESTABLISH_REQ});
            // A second key failure of the same connect is not re-paired.
            establishCfm(c.result);
            const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
            ASSERT_NE(cfm, nullptr);
            EXPECT_EQ(cfm->result, 49);
        }
        EXPECT_EQ(cm()->serviceLockHeld, 0) << c.result;
        EXPECT_EQ(slot()->serverChannel, 0xFF);
        aclDown(0x13);
        drain();
    }
}

TEST_F(CmRfcTest, CancelDuringTheStartEndsWith60)
{
    connectOut();
    take(dmQueue);
    post(CM_PRIM, cmBuildCancelConnectReq(sppQueue, kLocal, kPhone));
    // No ACL yet on a new controller: the page is stopped.
    bool pageCancel = false;
    for (const RigMsg &m : take(dmQueue))
        pageCancel |= m.type() == 0x7000; // create connection cancel
    EXPECT_TRUE(pageCancel);
    startCfm(0, 2000);
    EXPECT_EQ(rfcTypes(), (std::vector<PrimType>{RFC_START_REQ, RFC_CLOSE_REQ}));
    const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 60);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

TEST_F(CmRfcTest, IncomingStartWaitsWhileAConnectRuns)
{
    aclUp();
    connectAble(0);
    drain();
    connectOut();
    EXPECT_EQ(rfcTypes(), std::vector<PrimType>{RFC_START_REQ});
    auto *s = primNew<RfcStartInd>(RFC_START_IND);
    s->addr = kPhone;
    s->mux = kMux + 1;
    s->params.maxFrame = 1000;
    post(CLASS_RFCOMM, s);
    // Held back until the connect has ended.
    EXPECT_TRUE(rfcTypes().empty());
    startCfm(4, 0);
    std::vector<RigMsg> down = take(rfcQueue);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].type(), RFC_CLOSE_REQ);
    ASSERT_EQ(down[1].type(), RFC_START_RES);
    EXPECT_EQ(down[1].as<RfcStartRes>()->mux, kMux + 1);
    EXPECT_EQ(down[1].as<RfcStartRes>()->accept, 1);
    const CmConnectCfm *cfm = lastUp<CmConnectCfm>(sppQueue, CM_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 7);
    EXPECT_EQ(cfm->cause, 4);
    EXPECT_EQ(cm()->serviceLockOwner, CM_RFC_LOCK_ACCEPT);
}

TEST_F(CmRfcTest, SeventeenthConnectionIsRefusedWith8)
{
    for (int i = 0; i < CM_RFC_SLOTS; ++i) {
        request(cmBuildConnectAbleReq(sppQueue, 0, 0, 1012, (uint8_t)(i + 1), 0, 0));
        answerScan(0);
    }
    drain();
    request(cmBuildConnectAbleReq(sppQueue, 0, 0, 1012, 30, 0, 0));
    const CmConnectAbleCfm *cfm = lastUp<CmConnectAbleCfm>(sppQueue, CM_CONNECT_ABLE_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 8);
}

} // namespace
