// A channel's own release through the real mode engine and link-policy
// write: the ACL is kept active (left first when in sniff or park), the
// disconnect goes down once the policy is written, every step gives the DM
// lock back, an SCO link on the channel goes before it, a channel left on
// the ACL gets its low-power wish again, and the freed slot keeps nothing
// of the channel's wishes.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/l2cap/l2cap_prim.h"
#include "tests/cm_core/cm_rig.h"

#include <algorithm>
#include <vector>

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};

enum : PrimType {
    OP_SNIFF = 0x0803,
    OP_EXIT_SNIFF = 0x0804,
    OP_EXIT_PARK = 0x0806,
    OP_WRITE_LINK_POLICY = 0x080D,
    OP_READ_CLOCK_OFFSET = 0x041F,
};

class CmModeChannels : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        for (QueueId q : {dmQueue, avQueue, l2capRouterQueue})
            take(q);
    }

    CmAclRecord *rec()
    {
        CmAclRecord *r = nullptr;
        cmAclRecordFind(&cm()->dmSide, &P, &r);
        return r;
    }

    // A connected outgoing channel of the profile av on slot i.
    l2CaConnection &channel(int i, uint16_t cid, uint8_t requested, uint8_t current)
    {
        l2CaConnection &c = cm()->l2caVar.connectVar[i];
        c.state = l2capConnected_s;
        c.addr = P;
        c.cid = cid;
        c.psm = c.remotePsm = 25;
        c.owner = avQueue;
        c.flush = 0xFFFF;
        c.sco.handle = CM_SCO_HANDLE_NONE;
        c.lp.requestedMode = requested;
        c.lp.currentMode = current;
        c.lp.priority = 3;
        c.lp.sniff[0] = 999;
        return c;
    }

    // The ACL up in `mode` with channel 0x0041 of slot 0 connected on it.
    l2CaConnection &channelOnAcl(uint8_t mode)
    {
        aclUp(P);
        take(dmQueue);
        rec()->mode = mode;
        return channel(0, 0x0041, mode, mode);
    }

    void modeInd(uint8_t mode) { dmModeChange(P, 0, mode); }

    // Answers what a channel's end asks of the device manager: the cached
    // page parameters cleared, the clock offset read, the link policy
    // written. Returns the settings of each policy write.
    std::vector<uint16_t> endAnswered()
    {
        std::vector<uint16_t> written;
        for (RigMsg m = nextDm(); m.payload; m = nextDm()) {
            if (m.type() == DM_CLEAR_PARAM_CACHE_REQ) {
                dmStatus(DM_CLEAR_PARAM_CACHE_CFM, 0);
            } else if (m.type() == OP_READ_CLOCK_OFFSET) {
                auto *o = (DmReadClockOffsetCfm *)sched_zalloc(sizeof(DmReadClockOffsetCfm));
                o->type = DM_READ_CLOCK_OFFSET_CFM;
                o->user = cmQueue;
                o->addr = P;
                dmRaw(o);
            } else if (m.type() == OP_WRITE_LINK_POLICY) {
                written.push_back(m.as<DmWriteLinkPolicyReq>()->settings);
                auto *w = (DmWriteLinkPolicyCfm *)sched_zalloc(sizeof(DmWriteLinkPolicyCfm));
                w->type = DM_WRITE_LINK_POLICY_CFM;
                w->addr = P;
                dmRaw(w);
            }
        }
        return written;
    }

    // The next DM request is a link-policy write of these settings; it is answered.
    void policyWritten(uint16_t settings)
    {
        RigMsg w = nextDm();
        ASSERT_EQ(w.type(), OP_WRITE_LINK_POLICY);
        EXPECT_EQ(w.as<DmWriteLinkPolicyReq>()->settings, settings);
        auto *c = (DmWriteLinkPolicyCfm *)sched_zalloc(sizeof(DmWriteLinkPolicyCfm));
        c->type = DM_WRITE_LINK_POLICY_CFM;
        c->addr = P;
        dmRaw(c);
    }

    std::vector<PrimType> l2capTypes()
    {
        std::vector<PrimType> t;
        for (const RigMsg &m : take(l2capRouterQueue))
            t.push_back(m.type());
        return t;
    }
};

TEST_F(CmModeChannels, OwnReleaseEndsWith16AndFreeLocks)
{
    struct Case {
        const char *name;
        uint8_t aclMode;
        bool otherChannel; // a second channel on the ACL that asked for sniff
        PrimType scoGone = 0; // with an SCO link up: how the device manager reports it gone
    } cases[] = {
        {"active", 0, false},
        {"sniff", 2, false},
        {"park", 3, false},
        {"active_other_wants_sniff", 0, true},
        {"sniff_other_wants_sniff", 2, true},
        {"active_sco", 0, false, DM_SYNC_DISCONNECT_CFM},
        {"sniff_sco_other_wants_sniff", 2, true, DM_SYNC_DISCONNECT_CFM},
        {"sco_gone_by_the_peer_meanwhile", 0, false, DM_SYNC_DISCONNECT_IND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint16_t kSco = 0x0101;
        channelOnAcl(c.aclMode).sco.handle = c.scoGone ? kSco : CM_SCO_HANDLE_NONE;
        if (c.otherChannel)
            channel(1, 0x0042, 2, c.aclMode);

        request(cmBuildL2caReleaseReq(0x0041));
        if (c.aclMode != 0) {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{c.aclMode == 2 ? OP_EXIT_SNIFF : OP_EXIT_PARK});
            modeInd(0);
        }
        // Role switches only: the ACL stays active while the channel goes.
        policyWritten(0x0001);
        if (c.scoGone) {
            // The SCO link goes first; the channel waits for its end.
            RigMsg sync = nextDm();
            ASSERT_EQ(sync.type(), DM_SYNC_DISCONNECT_REQ);
            EXPECT_EQ(sync.as<DmSyncDisconnectReq>()->handle, kSco);
            EXPECT_EQ(sync.as<DmSyncDisconnectReq>()->reason, 19);
            EXPECT_TRUE(l2capTypes().empty());
            EXPECT_EQ(cm()->dmLockHeld, 1);
            if (c.scoGone == DM_SYNC_DISCONNECT_CFM) {
                auto *gone = (DmSyncDisconnectCfm *)sched_zalloc(sizeof(DmSyncDisconnectCfm));
                gone->type = DM_SYNC_DISCONNECT_CFM;
                gone->handle = kSco;
                gone->addr = P;
                dmRaw(gone);
            } else {
                auto *gone = (DmSyncDisconnectInd *)sched_zalloc(sizeof(DmSyncDisconnectInd));
                gone->type = DM_SYNC_DISCONNECT_IND;
                gone->handle = kSco;
                gone->reason = 0x13;
                gone->addr = P;
                dmRaw(gone);
            }
            EXPECT_EQ(cm()->l2caVar.connectVar[0].sco.handle, CM_SCO_HANDLE_NONE);
        }
        EXPECT_EQ(l2capTypes(), std::vector<PrimType>{L2CA_DISCONNECT_REQ});
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 1);
        take(avQueue);

        auto *dc = (L2caDisconnectCfm *)sched_zalloc(sizeof(L2caDisconnectCfm));
        dc->type = L2CA_DISCONNECT_CFM;
        dc->queue = cmQueue;
        dc->cid = 0x0041;
        post(CLASS_L2CAP, dc);
        if (c.otherChannel)
            policyWritten(0x000D); // the remaining channel's policy comes back first
        std::vector<RigMsg> av = take(avQueue);
        ASSERT_EQ(av.size(), 1u);
        ASSERT_EQ(av[0].type(), CM_L2CA_DISCONNECT_IND);
        EXPECT_EQ(av[0].as<CmL2caDisconnectInd>()->cid, 0x0041);
        EXPECT_EQ(av[0].as<CmL2caDisconnectInd>()->result, 16);
        const l2CaConnection &freed = cm()->l2caVar.connectVar[0];
        EXPECT_EQ(freed.cid, CM_L2CA_CID_FREE);
        // The next channel in the slot starts from the defaults.
        EXPECT_EQ(freed.lp.priority, CM_LINK_SETS_PRIORITY_NONE);
        EXPECT_EQ(freed.lp.sniff[0], 300);
        EXPECT_EQ(freed.lp.requestedMode, CM_LINK_MODE_ACTIVE);
        if (c.otherChannel) {
            // The remaining channel's sniff is asked for again and reached.
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_SNIFF});
            modeInd(2);
            take(avQueue);
        } else {
            // The device's last outgoing channel of the PSM: its security goes.
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{DM_SM_UNREGISTER_OUTGOING_REQ});
        }
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);

        cmL2caSlotFree(cm(), &cm()->l2caVar.connectVar[1]);
        rec()->addr = BdAddr{0, 0, 0};
    }
}

// The device manager keeps refusing to take the ACL out of sniff or park
// while a channel is released or a second one connects: the release goes on
// in the mode the ACL is in and ends as an own release (16), or as the
// peer's when it closed meanwhile; the connect ends with the mapped result
// and nothing goes to L2CAP. Both locks come free.
TEST_F(CmModeChannels, RefusedExitEndsTheReleaseOrConnect)
{
    struct Case {
        const char *name;
        bool connect;
        uint8_t aclMode;
        uint8_t status;
        int exits;         // exit commands sent in all
        bool peerCloses;   // the peer's disconnect arrives after the first exit
        PrimType answer;
        uint8_t result;
    } cases[] = {
        {"release, sniff, disallowed", false, 2, 0x0C, 4, false, CM_L2CA_DISCONNECT_IND, 16},
        {"release, park, link gone", false, 3, 0x08, 1, false, CM_L2CA_DISCONNECT_IND, 16},
        {"release, peer closes meanwhile", false, 2, 0x1F, 4, true, CM_L2CA_DISCONNECT_IND, 15},
        {"connect, sniff, unsupported", true, 2, 0x11, 4, false, CM_L2CA_CONNECT_CFM, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channelOnAcl(c.aclMode);
        if (c.connect)
            request(cmBuildL2caConnectReq(avQueue, P, 25, 25, 0));
        else
            request(cmBuildL2caReleaseReq(0x0041));
        for (int i = 0; i < c.exits; i++) {
            std::vector<PrimType> exits;
            for (PrimType t : dmTypes())
                if (t == OP_EXIT_SNIFF || t == OP_EXIT_PARK)
                    exits.push_back(t);
            EXPECT_EQ(exits, std::vector<PrimType>{c.aclMode == 2 ? OP_EXIT_SNIFF : OP_EXIT_PARK}) << i;
            if (c.peerCloses && i == 0) {
                auto *dc = (L2caDisconnectInd *)sched_zalloc(sizeof(L2caDisconnectInd));
                dc->type = L2CA_DISCONNECT_IND;
                dc->queue = cmQueue;
                dc->cid = 0x0041;
                post(CLASS_L2CAP, dc);
            }
            dmModeChange(P, c.status, c.aclMode);
        }
        // A failed connect beside a connected channel gives the ACL its
        // policy back first; an end refreshes the clock offset.
        for (uint16_t settings : endAnswered())
            EXPECT_EQ(settings, 0x000D);
        if (!c.connect && !c.peerCloses) {
            EXPECT_EQ(l2capTypes(), std::vector<PrimType>{L2CA_DISCONNECT_REQ});
            EXPECT_EQ(cm()->dmLockHeld, 0);
            EXPECT_EQ(cm()->serviceLockHeld, 1);
            auto *dc = (L2caDisconnectCfm *)sched_zalloc(sizeof(L2caDisconnectCfm));
            dc->type = L2CA_DISCONNECT_CFM;
            dc->queue = cmQueue;
            dc->cid = 0x0041;
            post(CLASS_L2CAP, dc);
        }
        const RigMsg *answer = nullptr;
        std::vector<RigMsg> av = take(avQueue);
        for (const RigMsg &m : av)
            if (m.type() == c.answer)
                answer = &m;
        ASSERT_NE(answer, nullptr);
        if (c.connect) {
            EXPECT_EQ(answer->as<CmL2caConnectCfm>()->result, c.result);
            EXPECT_EQ(cm()->l2caVar.connectVar[0].state, l2capConnected_s);
        } else {
            EXPECT_EQ(answer->as<CmL2caDisconnectInd>()->cid, 0x0041);
            EXPECT_EQ(answer->as<CmL2caDisconnectInd>()->result, c.result);
            EXPECT_EQ(cm()->l2caVar.connectVar[0].cid, CM_L2CA_CID_FREE);
        }
        std::vector<PrimType> down = l2capTypes();
        EXPECT_EQ(std::count(down.begin(), down.end(), L2CA_DISCONNECT_REQ), 0);
        EXPECT_EQ(std::count(down.begin(), down.end(), L2CA_CONNECT_REQ), 0);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);

        for (l2CaConnection &s : cm()->l2caVar.connectVar)
            if (s.cid != CM_L2CA_CID_FREE || !deviceAddrIsZero(&s.addr))
                cmL2caSlotFree(cm(), &s);
        rec()->addr = BdAddr{0, 0, 0};
        take(avQueue);
    }
}

// The ACL goes while a second channel's connect or a channel's release waits
// for it to leave sniff: the connect ends once with the loss's result (60
// when cancelled), the release reports the loss once (as the peer's release
// when the peer had closed the channel meanwhile), nothing goes to L2CAP and
// both locks come free.
TEST_F(CmModeChannels, AclLostWhileLeavingSniffEndsTheConnectOrRelease)
{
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
        {"release, peer closed meanwhile", false, false, true, 0x08, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        channelOnAcl(2);
        if (c.connect)
            request(cmBuildL2caConnectReq(avQueue, P, 25, 25, 0));
        else
            request(cmBuildL2caReleaseReq(0x0041));
        std::vector<PrimType> dm = dmTypes();
        EXPECT_EQ(std::count(dm.begin(), dm.end(), OP_EXIT_SNIFF), 1);
        if (c.cancel)
            request(cmBuildL2caCancelConnectReq(avQueue, P, 25));
        if (c.peerCloses) {
            auto *dc = (L2caDisconnectInd *)sched_zalloc(sizeof(L2caDisconnectInd));
            dc->type = L2CA_DISCONNECT_IND;
            dc->queue = cmQueue;
            dc->cid = 0x0041;
            post(CLASS_L2CAP, dc);
        }
        auto *gone = static_cast<DmAclClosedInd *>(sched_zalloc(sizeof(DmAclClosedInd)));
        gone->type = DM_ACL_CLOSED_IND;
        gone->addr = P;
        gone->reason = c.reason;
        dmRaw(gone);
        // A failed connect's end still waits for the policy write of the
        // channel beside it, which the device manager answers for the gone
        // ACL too; an end refreshes the clock offset or, with no link left,
        // clears the device's cached page parameters.
        endAnswered();
        int cfms = 0, inds = 0;
        for (const RigMsg &m : take(avQueue)) {
            if (m.type() == CM_L2CA_CONNECT_CFM) {
                cfms++;
                EXPECT_EQ(m.as<CmL2caConnectCfm>()->result, c.result);
            } else if (m.type() == CM_L2CA_DISCONNECT_IND) {
                inds++;
                EXPECT_EQ(m.as<CmL2caDisconnectInd>()->cid, 0x0041);
                // The connected channel beside a connect is lost with the ACL too.
                EXPECT_EQ(m.as<CmL2caDisconnectInd>()->result, c.connect ? (c.reason == 0x13 ? 15 : 23) : c.result);
            }
        }
        EXPECT_EQ(cfms, c.connect ? 1 : 0);
        EXPECT_EQ(inds, 1);
        std::vector<PrimType> down = l2capTypes();
        EXPECT_EQ(std::count(down.begin(), down.end(), L2CA_DISCONNECT_REQ), 0);
        EXPECT_EQ(std::count(down.begin(), down.end(), L2CA_CONNECT_REQ), 0);
        for (const l2CaConnection &s : cm()->l2caVar.connectVar)
            EXPECT_EQ(s.cid, CM_L2CA_CID_FREE);
        EXPECT_EQ(cm()->l2caVar.connectPtr, nullptr);
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);

        for (l2CaConnection &s : cm()->l2caVar.connectVar)
            if (s.cid != CM_L2CA_CID_FREE || !deviceAddrIsZero(&s.addr))
                cmL2caSlotFree(cm(), &s);
        take(dmQueue);
    }
}

} // namespace
