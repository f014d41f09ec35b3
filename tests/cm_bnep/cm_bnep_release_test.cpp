// Releasing BNEP links through the connection manager: the own disconnect,
// the peer's with its reason, both at once, the ACL's loss, and the
// requests that touch no slot.
#include "tests/cm_bnep/bnep_rig.h"

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "stack/dm/dm_prim.h"
#include "tests/log_capture.h"

namespace {

constexpr PrimType OP_WRITE_LINK_POLICY = 0x080D;

std::vector<std::pair<uint16_t, uint8_t>> disconnects(const std::vector<RigMsg> &m)
{
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const RigMsg &x : m)
        out.emplace_back(x.as<CmBnepDisconnectInd>()->linkId, x.as<CmBnepDisconnectInd>()->result);
    return out;
}

TEST_F(BnepRig, OwnDisconnectLeavesLowPowerFirst)
{
    connected(kPhone);
    disconnect(kLinkId);
    EXPECT_EQ(slot(0).state, bnepDisconnectInit_s);
    EXPECT_TRUE(bnepSent(BNEP_DISCONNECT_REQ).empty());
    EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
    policyCfm(kPhone);
    auto d = bnepSent(BNEP_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<BnepDisconnectReq>()->id, kLinkId);
    EXPECT_TRUE(cm()->serviceLockHeld);
    bnepDisconnectInd(kLinkId, BNEP_REASON_USER);
    EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)), (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, 0}}));
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());
}

TEST_F(BnepRig, PeerDisconnectDuringTheOwnRelease)
{
    connected(kPhone);
    disconnect(kLinkId);
    bnepDisconnectInd(kLinkId, BNEP_REASON_PEER);
    EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)), (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, 0}}));
    policyCfm(kPhone);
    EXPECT_EQ(bnepSent(BNEP_DISCONNECT_REQ).size(), 1u);
    EXPECT_TRUE(up(CM_BNEP_DISCONNECT_IND).empty());
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());
}

// The device manager keeps refusing to take the ACL out of sniff: the own
// release goes on in sniff and ends when BNEP has disconnected, or, when the
// peer ended the link meanwhile, only its end is reported; a connect on a
// device with other links ends with the mapped result after the policy
// write, and nothing goes to BNEP. Both locks come free.
TEST_F(BnepRig, RefusedExitFromSniffEndsTheReleaseOrConnect)
{
    constexpr PrimType OP_EXIT_SNIFF = 0x0804;
    struct Case {
        const char *name;
        bool connect;
        bool peerCloses;
        uint8_t status;
        int exits;
        uint8_t result;
    } cases[] = {
        {"release, disallowed", false, false, 0x0C, 4, 0},
        {"release, link gone", false, false, 0x08, 1, 0},
        {"release, peer ends meanwhile", false, true, 0x1F, 4, 0},
        {"connect, unsupported", true, false, 0x11, 4, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        device(kPhone, c.connect);
        if (c.connect) {
            cm()->dmSide.acl[0].mode = 2;
            cm()->rfcVar.connectionVar[0].lp.currentMode = 2;
            cm()->rfcVar.connectionVar[0].lp.requestedMode = 2;
            connect(kPhone);
        } else {
            connected(kPhone);
            cm()->dmSide.acl[0].mode = 2;
            slot(0).lp.currentMode = 2;
            slot(0).lp.requestedMode = 2;
            disconnect(kLinkId);
        }
        for (int i = 0; i < c.exits; i++) {
            EXPECT_EQ(dmOf(OP_EXIT_SNIFF).size(), 1u) << i;
            if (c.peerCloses && i == 0)
                bnepDisconnectInd(kLinkId, BNEP_REASON_PEER);
            dmModeChange(kPhone, c.status, 2);
        }
        if (c.connect) {
            std::vector<RigMsg> got = up(CM_BNEP_CONNECT_IND);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(connectInd(got[0]).result, c.result);
            EXPECT_EQ(connectInd(got[0]).linkId, CM_BNEP_LINK_FREE);
            EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
            policyCfm(kPhone);
            EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
            EXPECT_TRUE(bnepSent(BNEP_DISCONNECT_REQ).empty());
            EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
        } else {
            EXPECT_EQ(bnepSent(BNEP_DISCONNECT_REQ).size(), 1u);
            if (!c.peerCloses) {
                EXPECT_FALSE(locksFree()); // until BNEP has disconnected
                bnepDisconnectInd(kLinkId, BNEP_REASON_USER);
            }
            EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)),
                      (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, c.result}}));
            EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
        }
        settle();
        EXPECT_TRUE(locksFree());
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cm()->rfcVar.connectionVar[0] = theLogicalLink{};
        take(dmQueue);
    }
}

TEST_F(BnepRig, PeerDisconnectReasons)
{
    const std::pair<uint16_t, uint8_t> cases[] = {{256, 0}, {257, 0}, {258, 0}, {259, 15}, {0, 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        connected(kPhone);
        bnepDisconnectInd(kLinkId, c.first);
        EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)),
                  (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, c.second}}));
        EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
        EXPECT_TRUE(locksFree());
    }
}

TEST_F(BnepRig, PeerDisconnectOnADeviceWithOtherLinks)
{
    device(kPhone, true);
    connect(kPhone);
    policyCfm(kPhone); // the ACL made active
    bnepCfm(0);
    bnepInd(0, kLinkId, kPhone);
    policyCfm(kPhone);
    ASSERT_EQ(slot(0).state, bnepConnected_s);
    take(requester());
    take(dmQueue);
    bnepDisconnectInd(kLinkId, BNEP_REASON_PEER);
    EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)), (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, 0}}));
    EXPECT_EQ(slot(0).state, bnepDisconnectInd_s);
    EXPECT_EQ(dmOf(OP_WRITE_LINK_POLICY).size(), 1u);
    // A link no longer connected is refused with 20.
    disconnect(kLinkId);
    EXPECT_EQ(disconnects(up(CM_BNEP_DISCONNECT_IND)), (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, 20}}));
    policyCfm(kPhone);
    EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
    EXPECT_TRUE(locksFree());
}

TEST_F(BnepRig, RequestsOnNoConnectedLink)
{
    // A link id of no slot: nothing but the lock back.
    connected(kPhone);
    disconnect(0x0099);
    EXPECT_TRUE(take(requester()).empty());
    EXPECT_TRUE(locksFree());

    // A disconnection of no slot is answered with a disconnect request for it.
    bnepDisconnectInd(0x0099, BNEP_REASON_PEER);
    auto d = bnepSent(BNEP_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<BnepDisconnectReq>()->id, 0x0099);
    EXPECT_TRUE(take(requester()).empty());

    // The control request goes down as it is, touching no slot and no lock.
    auto *c = static_cast<CmBnepControlReq *>(sched_zalloc(sizeof(CmBnepControlReq)));
    c->type = CM_BNEP_CONTROL_REQ;
    c->flags = 0x0003;
    c->connId = kLinkId;
    request(c);
    d = bnepSent(BNEP_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].as<BnepDisconnectReq>()->flags, 0x0003);
    EXPECT_EQ(slot(0).state, bnepConnected_s);
    EXPECT_TRUE(locksFree());
}

TEST_F(BnepRig, AclLossReportsConnectedLinks)
{
    const struct {
        uint8_t reason;
        uint8_t result;
        bool logged;
    } cases[] = {{0x13, 15, false}, {0x08, 23, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE((int)c.reason);
        LogCapture log;
        connected(kPhone);
        connected(kOther, kLinkId + 1);
        device(kPhone, false);
        auto *ind = static_cast<DmAclClosedInd *>(sched_zalloc(sizeof(DmAclClosedInd)));
        ind->type = DM_ACL_CLOSED_IND;
        ind->addr = kPhone;
        ind->reason = c.reason;
        dmRaw(ind);
        EXPECT_EQ(disconnects(take(requester())),
                  (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, c.result}}));
        EXPECT_EQ(log.has("cmDmAclCloseSuccessIndHandler #342 ABNORMAL_LINK_DISCONNECT"), c.logged);
        EXPECT_EQ(cmBnepSlotByAddr(cm(), &kPhone), CM_BNEP_NO_SLOT);
        EXPECT_NE(cmBnepSlotByAddr(cm(), &kOther), CM_BNEP_NO_SLOT);
        cmBnepAclLoss(cm(), &kOther, 0x13);
        run();
        take(requester());
    }
}

// The ACL goes while a connect on a device with other links or the own
// release waits for it to leave sniff: the connect ends once with the
// loss's result (60 when cancelled), the release reports the loss once, or
// only the peer's end when the peer ended the link meanwhile; nothing goes
// to BNEP and both locks come free.
TEST_F(BnepRig, AclLostWhileLeavingSniffEndsTheReleaseOrConnect)
{
    constexpr PrimType OP_EXIT_SNIFF = 0x0804;
    struct Case {
        const char *name;
        bool connect;
        bool cancel;
        bool peerCloses;
        uint8_t reason;
        uint8_t result;
    } cases[] = {
        {"connect, peer ended", true, false, false, 0x13, 15},
        {"connect, timeout", true, false, false, 0x08, 23},
        {"connect, cancelled", true, true, false, 0x08, 60},
        {"release, peer ended", false, false, false, 0x13, 15},
        {"release, timeout", false, false, false, 0x08, 23},
        {"release, peer ends meanwhile", false, false, true, 0x08, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        device(kPhone, c.connect);
        if (c.connect) {
            cm()->dmSide.acl[0].mode = 2;
            // A whole RFCOMM slot, so that the ACL's loss ends it as well.
            cm()->rfcVar.connectionVar[0].serverChannel = 3;
            cm()->rfcVar.connectionVar[0].lp.currentMode = 2;
            cm()->rfcVar.connectionVar[0].lp.requestedMode = 2;
            connect(kPhone);
        } else {
            connected(kPhone);
            cm()->dmSide.acl[0].mode = 2;
            slot(0).lp.currentMode = 2;
            slot(0).lp.requestedMode = 2;
            disconnect(kLinkId);
        }
        EXPECT_EQ(dmOf(OP_EXIT_SNIFF).size(), 1u);
        if (c.cancel)
            cancel(kPhone);
        if (c.peerCloses)
            bnepDisconnectInd(kLinkId, BNEP_REASON_PEER);
        auto *ind = static_cast<DmAclClosedInd *>(sched_zalloc(sizeof(DmAclClosedInd)));
        ind->type = DM_ACL_CLOSED_IND;
        ind->addr = kPhone;
        ind->reason = c.reason;
        dmRaw(ind);
        // A failed connect beside another link waits for that link's policy
        // write, which the device manager answers for the gone ACL too.
        if (!dmOf(OP_WRITE_LINK_POLICY).empty())
            policyCfm(kPhone);
        settle();
        std::vector<RigMsg> cfms, ends;
        for (const RigMsg &m : take(requester())) {
            if (m.type() == CM_BNEP_CONNECT_IND)
                cfms.push_back(m);
            else if (m.type() == CM_BNEP_DISCONNECT_IND)
                ends.push_back(m);
        }
        if (c.connect) {
            ASSERT_EQ(cfms.size(), 1u);
            EXPECT_EQ(connectInd(cfms[0]).result, c.result);
            EXPECT_EQ(connectInd(cfms[0]).linkId, CM_BNEP_LINK_FREE);
            EXPECT_TRUE(ends.empty());
        } else {
            EXPECT_TRUE(cfms.empty());
            EXPECT_EQ(disconnects(ends), (std::vector<std::pair<uint16_t, uint8_t>>{{kLinkId, c.result}}));
        }
        EXPECT_TRUE(bnepSent(BNEP_DISCONNECT_REQ).empty());
        EXPECT_TRUE(bnepSent(BNEP_CONNECT_REQ).empty());
        EXPECT_TRUE(cmBnepNoSlotInUse(cm()));
        EXPECT_EQ(cm()->bnepVar.connectPtr, nullptr);
        EXPECT_TRUE(locksFree());
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        cm()->rfcVar.connectionVar[0] = theLogicalLink{};
        take(dmQueue);
    }
}

} // namespace
