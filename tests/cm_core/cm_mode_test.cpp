// The low-power mode engine on the real CM: what each link's request makes
// the device manager do, what each link hears, and that both locks end free.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "tests/cm_core/cm_rig.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};
const BdAddr Q = {0x667788, 0x44, 0x0033};

enum : PrimType {
    OP_SNIFF = 0x0803,
    OP_EXIT_SNIFF = 0x0804,
    OP_PARK = 0x0805,
    OP_EXIT_PARK = 0x0806,
    OP_SWITCH_ROLE = 0x080B,
    OP_WRITE_LINK_POLICY = 0x080D,
};

class CmMode : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        take(dmQueue);
        take(hfpAppQueue);
    }

    CmAclRecord *rec(const BdAddr &a)
    {
        CmAclRecord *r = nullptr;
        cmAclRecordFind(&cm()->dmSide, &a, &r);
        return r;
    }

    theLogicalLink &rfc(int i, const BdAddr &a, uint32_t state, uint8_t requested, uint8_t current)
    {
        theLogicalLink &l = cm()->rfcVar.connectionVar[i];
        l.state = state;
        l.addr = a;
        l.owner = hfpAppQueue;
        l.linkId = (uint8_t)(0x10 + i);
        l.serverChannel = (uint8_t)(i + 1);
        l.sco.handle = CM_SCO_HANDLE_NONE;
        l.lp.requestedMode = requested;
        l.lp.currentMode = current;
        return l;
    }

    void modeInd(uint8_t status, const BdAddr &a, uint8_t mode, uint16_t interval)
    {
        dmModeChange(a, status, mode, interval);
    }

    void rfcAsk(int i, uint8_t mode)
    {
        const theLogicalLink &l = cm()->rfcVar.connectionVar[i];
        request(cmBuildRfcModeChangeReq(l.linkId, l.serverChannel, mode));
    }

    // The RFCOMM mode indications since the last look: (link id, mode, result).
    std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> rfcInds()
    {
        std::vector<std::tuple<uint8_t, uint8_t, uint8_t>> out;
        for (const RigMsg &m : take(hfpAppQueue))
            if (m.type() == CM_RFC_MODE_CHANGE_IND)
                out.emplace_back(m.as<CmRfcModeChangeInd>()->linkId, m.as<CmRfcModeChangeInd>()->mode,
                                 m.as<CmRfcModeChangeInd>()->result);
        return out;
    }

    void expectFree()
    {
        EXPECT_EQ(cm()->dmLockHeld, 0);
        EXPECT_EQ(cm()->serviceLockHeld, 0);
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
    }
};

using Ind = std::tuple<uint8_t, uint8_t, uint8_t>;

// A connected link's wish, answered at once (no DM command): by the ACL's
// policy, an SCO on the link, and the other link's wish.
TEST_F(CmMode, RequestsAnsweredWithoutACommand)
{
    struct Case {
        const char *name;
        uint16_t policy;
        bool sco;
        uint8_t otherWants; // 0xFF: no other link
        uint8_t asked;
        Ind expected;
    } cases[] = {
        {"sniff_not_allowed", 0x0008, false, 0xFF, 2, {0x10, 0, 35}},
        {"park_not_allowed", 0x0004, false, 0xFF, 3, {0x10, 0, 35}},
        {"park_with_sco", 0x000C, true, 0xFF, 3, {0x10, 0, 20}},
        {"other_link_keeps_active", 0x000C, false, 0, 2, {0x10, 0, 0}},
        {"policy_zero_keeps_active", 0x0000, false, 0xFF, 0, {0x10, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        aclUp(P);
        rec(P)->linkPolicy = c.policy;
        rfc(0, P, rfcConnected_s, 0, 0).sco.handle = c.sco ? 0x0040 : CM_SCO_HANDLE_NONE;
        if (c.otherWants != 0xFF)
            rfc(1, P, rfcConnected_s, c.otherWants, 0);
        rfcAsk(0, c.asked);
        EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
        EXPECT_EQ(rfcInds(), std::vector<Ind>{c.expected});
        expectFree();
        cm()->rfcVar.connectionVar[1].state = idle_s;
        cm()->rfcVar.connectionVar[1].addr = BdAddr{0, 0, 0};
        rec(P)->addr = BdAddr{0, 0, 0};
    }
}

// Two links on one ACL ask sniff and active: the ACL stays active; when the
// active one asks sniff too, the ACL enters sniff with the sets of the
// link of the lowest priority byte, and both links hear the change.
TEST_F(CmMode, SniffWithTheSetsOfTheLowestPriorityLink)
{
    aclUp(P);
    theLogicalLink &a = rfc(0, P, rfcConnected_s, 0, 0);
    theLogicalLink &b = rfc(1, P, rfcConnected_s, 0, 0);
    a.lp.priority = 5;
    const uint16_t aSniff[4] = {800, 400, 4, 2};
    std::copy(aSniff, aSniff + 4, a.lp.sniff);
    b.lp.priority = 7;
    b.lp.sniff[0] = 1200;

    rfcAsk(0, 2);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
    EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 0, 0)});
    expectFree();

    rfcAsk(1, 2);
    RigMsg m = nextDm();
    ASSERT_EQ(m.type(), OP_SNIFF);
    const DmSniffModeReq *s = m.as<DmSniffModeReq>();
    EXPECT_TRUE(deviceAddrEqual(&s->link.addr, &P));
    EXPECT_EQ(std::vector<uint16_t>({s->maxInterval, s->minInterval, s->attempt, s->timeout}),
              std::vector<uint16_t>(aSniff, aSniff + 4));
    EXPECT_EQ(cm()->dmLockHeld, 1);
    EXPECT_EQ(cm()->serviceLockHeld, 1);

    modeInd(0, P, 2, 640);
    EXPECT_EQ(rfcInds(), (std::vector<Ind>{Ind(0x10, 2, 0), Ind(0x11, 2, 0)}));
    EXPECT_EQ(a.lp.currentMode, 2);
    EXPECT_EQ(b.lp.currentMode, 2);
    EXPECT_EQ(rec(P)->mode, 2);
    EXPECT_EQ(rec(P)->interval, 640);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
    expectFree();
}

// With no sets given by any link the defaults are used: sniff 300/200/50/40,
// park beacon 400/400; from sniff to park the exit comes first.
TEST_F(CmMode, DefaultSetsAndExitBeforeEnter)
{
    aclUp(P);
    rfc(0, P, rfcConnected_s, 0, 0);
    rfcAsk(0, 2);
    RigMsg m = nextDm();
    ASSERT_EQ(m.type(), OP_SNIFF);
    EXPECT_EQ(m.as<DmSniffModeReq>()->maxInterval, 300);
    EXPECT_EQ(m.as<DmSniffModeReq>()->timeout, 40);
    modeInd(0, P, 2, 300);
    rfcInds();

    rfcAsk(0, 3);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_EXIT_SNIFF});
    modeInd(0, P, 0, 0);
    EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 0, 0)});
    m = nextDm();
    ASSERT_EQ(m.type(), OP_PARK);
    EXPECT_EQ(m.as<DmParkModeReq>()->beaconMax, 400);
    EXPECT_EQ(m.as<DmParkModeReq>()->beaconMin, 400);
    modeInd(0, P, 3, 400);
    EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 3, 0)});
    expectFree();
}

// Link-policy defaults written while no ACL exists are what the next ACL
// starts from: its settings (sniff and park only) and its sets, so a park
// the new defaults forbid is refused on it.
TEST_F(CmMode, NewAclTakesTheDefaultsOfTheLastWrite)
{
    struct Case {
        const char *name;
        uint8_t settingsGiven;
        uint16_t settings;
        uint16_t policy; // the new ACL's
        bool parks;
    } cases[] = {
        {"sets only", 0, 0x0000, 0x000C, true},
        {"masked to sniff and park", 1, 0x000F, 0x000C, true},
        {"sniff only", 1, 0x0004, 0x0004, false},
    };
    const uint16_t sniff[4] = {500, 400, 10, 20};
    const uint16_t park[2] = {800, 600};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *w = (CmWriteLinkPolicySettingsReq *)sched_zalloc(sizeof(CmWriteLinkPolicySettingsReq));
        w->type = CM_WRITE_LINK_POLICY_SETTINGS_REQ;
        w->queueId = hfpAppQueue;
        w->settingsGiven = c.settingsGiven;
        w->policy = c.settings;
        w->settings = sched_alloc(sizeof sniff);
        memcpy(w->settings, sniff, sizeof sniff);
        w->extra = sched_alloc(sizeof park);
        memcpy(w->extra, park, sizeof park);
        request(w);
        EXPECT_TRUE(take(hfpAppQueue).empty()); // taken without an answer

        aclUp(P);
        CmAclRecord *r = rec(P);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->linkPolicy, c.policy);
        EXPECT_TRUE(std::equal(sniff, sniff + 4, r->sniff));
        EXPECT_EQ(r->park[0], 800);
        EXPECT_EQ(r->park[1], 600);
        EXPECT_EQ(r->park[2], 0);
        EXPECT_EQ(r->park[3], 0);

        rfc(0, P, rfcConnected_s, 0, 0);
        rfcAsk(0, 3);
        if (c.parks) {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_PARK});
            modeInd(0, P, 3, 800);
            EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 3, 0)});
        } else {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
            EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 0, 35)});
        }
        expectFree();
        cm()->rfcVar.connectionVar[0].state = idle_s;
        cm()->rfcVar.connectionVar[0].addr = BdAddr{0, 0, 0};
        r->addr = BdAddr{0, 0, 0};
    }
}

// Failures of a running change: a lost link ends at once with the mapped
// result; a refusal while still in sniff repeats the exit a few times, then
// ends; a failed enter from active ends.
TEST_F(CmMode, FailuresEndTheExchangeWithTheMappedResult)
{
    struct Case {
        const char *name;
        uint8_t startMode;
        uint8_t asked;
        uint8_t status;
        int exitRepeats;
        uint8_t result;
    } cases[] = {
        {"link_gone", 2, 0, 0x08, 0, 28},
        {"refused_in_sniff", 2, 0, 0x0C, 3, 20},
        {"enter_refused", 0, 2, 0x11, 0, 32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        aclUp(P);
        rec(P)->mode = c.startMode;
        rfc(0, P, rfcConnected_s, c.startMode, c.startMode);
        rfcAsk(0, c.asked);
        dmTypes();
        modeInd(c.status, P, c.startMode, 0);
        for (int i = 0; i < c.exitRepeats; i++) {
            EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_EXIT_SNIFF}) << i;
            modeInd(c.status, P, c.startMode, 0);
        }
        EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
        EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, c.startMode, c.result)});
        expectFree();
        rec(P)->addr = BdAddr{0, 0, 0};
    }
}

// A link being set up or released on an ACL in sniff: the ACL leaves sniff,
// then the link policy is written as the role-switch bit alone, which keeps
// it active; on an active ACL the write comes at once.
TEST_F(CmMode, ConnectAndReleaseKeepTheAclActive)
{
    struct Case {
        const char *name;
        uint32_t state;
        uint8_t aclMode;
        std::vector<PrimType> first;
    } cases[] = {
        {"release_in_sniff", rfcReleaseInit_s, 2, {OP_EXIT_SNIFF}},
        {"connect_in_park", rfcConnectInit_s, 3, {OP_EXIT_PARK}},
        {"connect_active", rfcConnectInit_s, 0, {OP_WRITE_LINK_POLICY}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        aclUp(P);
        rec(P)->mode = c.aclMode;
        rfc(1, P, rfcConnected_s, c.aclMode, c.aclMode);
        theLogicalLink &l = rfc(0, P, c.state, 2, 0);
        cm()->serviceLockHeld = 1; // held by the link's own connect or release
        cmDmModeChangeReqSend(CM_KIND_RFC, 0, 0);
        run();
        EXPECT_EQ(dmTypes(), c.first);
        if (c.aclMode != 0) {
            modeInd(0, P, 0, 0);
            RigMsg w = nextDm();
            ASSERT_EQ(w.type(), OP_WRITE_LINK_POLICY);
            EXPECT_EQ(w.as<DmWriteLinkPolicyReq>()->settings, 0x0001);
        }
        if (c.state == rfcConnectInit_s)
            EXPECT_EQ(l.lp.currentMode, c.aclMode);
        else
            EXPECT_EQ(l.lp.requestedMode, 0);
        // The engine is done; the write's answer goes on with the link's own side.
        EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
        EXPECT_EQ(cm()->dmLockHeld, 1);
        cm()->dmLockHeld = 0;
        cm()->serviceLockHeld = 0;
        take(hfpAppQueue);
        rec(P)->addr = BdAddr{0, 0, 0};
        cm()->rfcVar.connectionVar[1].state = idle_s;
    }
}

// An L2CAP channel and a BNEP link on one ACL both ask sniff: each hears
// its own indication, the channel at its owner, the BNEP link at the BNEP
// requester.
TEST_F(CmMode, L2capAndBnepLinksHearTheirOwnIndications)
{
    aclUp(P);
    l2CaConnection &c = cm()->l2caVar.connectVar[3];
    c.state = l2capConnected_s;
    c.addr = P;
    c.cid = 0x0041;
    c.owner = avQueue;
    c.sco.handle = CM_SCO_HANDLE_NONE;
    bnepConnection &b = cm()->bnepVar.connectVar[1];
    b.state = bnepConnected_s;
    b.addr = P;
    b.linkId = 0x0123;
    b.lp.requestedMode = 2;
    cm()->bnepVar.requester = sppAppQueue;
    take(avQueue);
    take(sppAppQueue);

    request(cmBuildL2caModeChangeReq(0x0041, 2));
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_SNIFF});
    modeInd(0, P, 2, 500);
    std::vector<RigMsg> av = take(avQueue), pan = take(sppAppQueue);
    ASSERT_EQ(av.size(), 1u);
    ASSERT_EQ(pan.size(), 1u);
    const CmL2caModeChangeInd *l = av[0].as<CmL2caModeChangeInd>();
    EXPECT_EQ(std::make_tuple(l->type, l->cid, l->mode, l->result, l->interval),
              std::make_tuple((PrimType)CM_L2CA_MODE_CHANGE_IND, (uint16_t)0x0041, (uint8_t)2, (uint8_t)0, (uint16_t)500));
    const CmBnepModeChangeInd *n = pan[0].as<CmBnepModeChangeInd>();
    EXPECT_EQ(std::make_tuple(n->type, n->linkId, n->mode, n->result, n->interval),
              std::make_tuple((PrimType)CM_BNEP_MODE_CHANGE_IND, (uint16_t)0x0123, (uint8_t)2, (uint8_t)0, (uint16_t)500));
    expectFree();

    // A search waiting for its ACL when none is waiting: both locks are released.
    cm()->serviceLockHeld = 1;
    cmDmModeChangeReqSend(CM_KIND_SDC, 0, 0);
    run();
    expectFree();
}

// A link that is not connected: only the service lock is released, nobody
// hears anything.
TEST_F(CmMode, RequestOfALinkNotConnected)
{
    aclUp(P);
    rfc(0, P, rfcConnectInit_s, 0, 0);
    rfcAsk(0, 2);
    request(cmBuildL2caModeChangeReq(0x0040, 2));   // no such channel
    request(cmBuildBnepModeChangeReq(0x0123, 2));   // no such link
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
    EXPECT_TRUE(take(hfpAppQueue).empty());
    expectFree();
}

// The ACL record kind: a policy that no longer allows the ACL's sniff takes
// it out first and then writes the policy; its confirm leaves the ACL in the
// mode its links allow.
TEST_F(CmMode, PolicyChangeTakesTheAclOutOfSniff)
{
    aclUp(P);
    rec(P)->mode = 2;
    rec(P)->linkPolicy = 0x0008;
    rfc(0, P, rfcConnected_s, 2, 2);
    cm()->serviceLockHeld = 1; // held by the policy-settings request
    uint8_t idx = cmAclRecordFind(&cm()->dmSide, &P, nullptr);
    cmDmModeChangeReqSend(CM_KIND_ACL, idx, 0);
    run();
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{OP_EXIT_SNIFF});
    modeInd(0, P, 0, 0);
    EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x10, 0, 0)});
    RigMsg w = nextDm();
    ASSERT_EQ(w.type(), OP_WRITE_LINK_POLICY);
    EXPECT_EQ(w.as<DmWriteLinkPolicyReq>()->settings, 0x0009);
    // The link still wants sniff, which the policy no longer allows: active stays.
    DmWriteLinkPolicyCfm *c = (DmWriteLinkPolicyCfm *)sched_zalloc(sizeof(DmWriteLinkPolicyCfm));
    c->type = DM_WRITE_LINK_POLICY_CFM;
    c->addr = P;
    dmRaw(c);
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
    expectFree();
}

// The mode the ACL may be in, by its policy and what its links ask.
TEST_F(CmMode, AclTargetMode)
{
    struct Case {
        const char *name;
        bool record;
        uint16_t policy;
        std::vector<uint8_t> wants; // connected RFCOMM, L2CAP and BNEP links, in turn
        uint8_t target;
    } cases[] = {
        {"no_links_parks", true, 0x000C, {}, 3},
        {"policy_zero", true, 0x0000, {3}, 0},
        {"one_active", true, 0x000C, {2, 0, 2}, 0},
        {"one_sniff", true, 0x000C, {3, 2, 3}, 2},
        {"all_park", true, 0x000C, {3, 3, 3}, 3},
        {"sniff_not_allowed", true, 0x0008, {2}, 0},
        {"park_not_allowed", true, 0x0004, {3}, 0},
        {"no_record", false, 0, {2}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.record) {
            aclUp(Q);
            rec(Q)->linkPolicy = c.policy;
        }
        for (size_t i = 0; i < c.wants.size(); i++) {
            CmModeLink l;
            ASSERT_TRUE(cmModeLinkGet(cm(), (uint8_t)i, 0, &l));
            const uint32_t connected[3] = {rfcConnected_s, l2capConnected_s, bnepConnected_s};
            *const_cast<BdAddr *>(l.addr) = Q;
            l.lp->requestedMode = c.wants[i];
            if (i == 0)
                cm()->rfcVar.connectionVar[0].state = connected[0];
            else if (i == 1)
                cm()->l2caVar.connectVar[0].state = connected[1];
            else
                cm()->bnepVar.connectVar[0].state = connected[2];
        }
        EXPECT_EQ(cmAclTargetMode(cm(), &Q), c.target);
        EXPECT_EQ(cmLinkCountAll(cm(), &Q), (int)c.wants.size());
        cm()->rfcVar.connectionVar[0] = theLogicalLink{};
        cm()->l2caVar.connectVar[0] = l2CaConnection{};
        cm()->bnepVar.connectVar[0] = bnepConnection{};
        if (CmAclRecord *r = rec(Q))
            r->addr = BdAddr{0, 0, 0};
    }
}

// In sniff, a controller of version 4 or later gets the sub-rating asked for
// when every connected link of the device gave a sub-rating set.
TEST_F(CmMode, SniffSubratingAskedWhenEveryLinkGaveASet)
{
    for (uint8_t given : {0, 1}) {
        SCOPED_TRACE(given);
        aclUp(P);
        rfc(0, P, rfcConnected_s, 2, 0).lp.subrating = 1;
        rfc(1, P, rfcConnected_s, 2, 0).lp.subrating = given;
        cm()->dmLockHeld = 1; // another request runs: what the engine posts waits in line
        modeInd(0, P, 2, 100);
        MsgClass cls = 0;
        void *saved = nullptr;
        bool queued = msgSaveQueueTake(&cm()->dmSaveQueue, &cls, &saved);
        EXPECT_EQ(queued, given == 1);
        if (queued) {
            EXPECT_EQ(*(PrimType *)saved, CM_SNIFF_SUBRATING_REQ);
            EXPECT_TRUE(deviceAddrEqual(&((CmSniffSubratingReq *)saved)->addr, &P));
            pfree(saved);
        }
        cm()->dmLockHeld = 0;
        take(hfpAppQueue);
        rec(P)->addr = BdAddr{0, 0, 0};
    }
}

// cmModeReissue posts the request of the first connected link that wanted
// the mode, of its own kind.
TEST_F(CmMode, ReissueAsksAgainForTheFirstLinkThatWantedIt)
{
    aclUp(P);
    rfc(0, P, rfcConnectInit_s, 2, 0);
    rfc(1, P, rfcConnected_s, 0, 0);
    rfc(2, P, rfcConnected_s, 2, 0);
    cmModeReissue(cm(), &P, 2);
    run();
    // Link 2's request went through the engine; link 1 keeps the ACL active,
    // so link 2 hears that at once.
    EXPECT_EQ(rfcInds(), std::vector<Ind>{Ind(0x12, 0, 0)});
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{});
    expectFree();
}

// The re-pairing timer: 0.3 s after its start the security controller hears
// the address with a new id; a stop before that sends nothing and advances
// the id, so the next start's id differs again.
TEST_F(CmMode, RepairTimer)
{
    take(scQueue);
    uint16_t id0 = cm()->sec.repairId;
    cmRepairTimerStart(cm(), &P);
    advance(299000);
    EXPECT_TRUE(take(scQueue).empty());
    advance(1000);
    std::vector<RigMsg> sc = take(scQueue);
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0].type(), CM_SM_REPAIR_TIMER_IND);
    EXPECT_TRUE(deviceAddrEqual(&sc[0].as<CmSmRepairTimerInd>()->addr, &P));
    EXPECT_EQ(sc[0].as<CmSmRepairTimerInd>()->id, (uint16_t)(id0 + 1));
    EXPECT_EQ(cm()->sec.repairPending, 1);

    cmRepairTimerStart(cm(), &Q);
    cmRepairTimerStop(cm());
    advance(1000000);
    EXPECT_TRUE(take(scQueue).empty());
    EXPECT_EQ(cm()->sec.repairId, (uint16_t)(id0 + 2));
    EXPECT_EQ(cm()->sec.repairPending, 0);
}

} // namespace
