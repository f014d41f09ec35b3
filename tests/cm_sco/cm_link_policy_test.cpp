// Link-policy writes, the settings requests, role discovery, role requests
// and the supervision-timeout write.
#include "tests/cm_sco/sco_rig.h"

#include <cstring>

#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_subrating.h"

namespace {

// Plays both neighbours of the connection manager: requests go in as an application or profile
// would send them, and the test answers the resulting commands with hand-made confirms and
// indications. One exchange holds the DM lock from its first command to its last confirm, so the
// lock is checked on both sides of that confirm. The ACL records are the shared state that decides
// most outcomes, through their number, role and mode. Table-driven tests reuse one fixture, so
// rows clear what an earlier row left. Captured messages are used up when read.
TEST_F(ScoRig, ChannelPolicyWriteAllowsRoleSwitchWithOneAclOnly)
{
    struct {
        const char *name;
        int acls;
        uint8_t forbidden;
        uint16_t settings;
    } rows[] = {
        {"one ACL", 1, 0, 0x000D},
        {"two ACLs", 2, 0, 0x000C},
        {"role switch forbidden", 1, 1, 0x000C},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Records left by the two-ACL row would still count in the next one and turn its reason
        // for 0x000C into the wrong one.
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        acl(kPhone);
        if (r.acls > 1)
            acl(kOther);
        cm()->dmSide.aclVars.roleSwitchForbidden = r.forbidden;
        // A kind without a continuation: its confirm only ends the exchange.
        cmWriteLinkPolicyReqSend(&kPhone, 9);
        run();
        std::vector<RigMsg> w = dmOf(0x080D);
        ASSERT_EQ(w.size(), 1u);
        // Bit 0 of the policy allows a role switch, and 0x000C is sniff (4) plus park (8). One ACL
        // without the forbidden byte gives 0x000C + 1 = 0x000D, and either a second ACL or the
        // byte takes the 1 away.
        EXPECT_EQ(w[0].as<DmWriteLinkPolicyReq>()->settings, r.settings);
        EXPECT_FALSE(dmLockFree());
        DmWriteLinkPolicyCfm *c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = kPhone;
        dmRaw(c);
        EXPECT_TRUE(dmLockFree());
    }
}

// A successful write is silent and only a refusal is answered, so the test reads the stored values
// back to see that a write took effect.
TEST_F(ScoRig, PolicySettingsWriteAndRead)
{
    auto write = [&](const BdAddr &addr, uint16_t settings) {
        CmWriteLinkPolicySettingsReq *w = primNew<CmWriteLinkPolicySettingsReq>(CM_WRITE_LINK_POLICY_SETTINGS_REQ);
        w->queueId = hfpAppQueue;
        w->addr = addr;
        w->settingsGiven = 1;
        w->policy = settings;
        // The four sniff values are a separate allocation that travels with the request, and the
        // test does not free it after posting.
        uint16_t *sniff = (uint16_t *)sched_zalloc(8);
        const uint16_t s[4] = {800, 400, 4, 1};
        memcpy(sniff, s, 8);
        w->settings = sniff;
        request(w);
    };
    // Returns a copy, since the captured message goes away with the local vector. The count is
    // checked with EXPECT because ASSERT cannot be used where a value is returned, so an empty
    // list needs its own zeroed result.
    auto read = [&](const BdAddr &addr) {
        CmReadLinkPolicySettingsReq *r = primNew<CmReadLinkPolicySettingsReq>(CM_READ_LINK_POLICY_SETTINGS_REQ);
        r->queueId = hfpAppQueue;
        r->addr = addr;
        request(r);
        std::vector<RigMsg> a = upOf(CM_READ_LINK_POLICY_SETTINGS_CFM);
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? CmReadLinkPolicySettingsCfm{} : *a[0].as<CmReadLinkPolicySettingsCfm>();
    };
    // The all-zero address selects the defaults instead of a device's record.
    const BdAddr none = {0, 0, 0};
    // Defaults change only while no ACL exists; only sniff and park can be allowed.
    write(none, 0x000F);
    EXPECT_TRUE(take(hfpAppQueue).empty());
    CmReadLinkPolicySettingsCfm d = read(none);
    EXPECT_EQ(d.result, 0);
    // 0x000F loses role switch (1) and hold (2), which leaves 4 + 8 = 0x000C.
    EXPECT_EQ(d.settings, 0x000C);
    EXPECT_EQ(d.sniff[0], 800);
    acl(kPhone);
    write(none, 0x0004);
    std::vector<RigMsg> refused = upOf(CM_WRITE_LINK_POLICY_SETTINGS_CFM);
    ASSERT_EQ(refused.size(), 1u);
    // The same kind of write that was accepted above is now refused with 12, because an ACL
    // exists.
    EXPECT_EQ(refused[0].as<CmWriteLinkPolicySettingsCfm>()->result, 12);
    write(kPhone, 0x000F);
    EXPECT_EQ(cm()->dmSide.acl[0].linkPolicy, 0x000C);
    write(kOther, 0x0004);
    refused = upOf(CM_WRITE_LINK_POLICY_SETTINGS_CFM);
    // Exactly one confirm also shows that the accepted write for kPhone produced none. 28 is the
    // answer for a device without an ACL record, for the write and the read alike.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].as<CmWriteLinkPolicySettingsCfm>()->result, 28);
    d = read(kOther);
    EXPECT_EQ(d.result, 28);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

// An application is answered from the ACL record without a command, and gets role 2 when the
// device has no record. A request from the manager's own queue goes to the controller, and its
// confirm corrects the record, here from 1 to 0.
TEST_F(ScoRig, RoleDiscoveryAsksTheControllerOnlyForTheCm)
{
    acl(kPhone, 1);
    request(cmBuildRoleDiscoveryReq(hfpAppQueue, kPhone));
    std::vector<RigMsg> a = upOf(CM_ROLE_DISCOVERY_CFM);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].as<CmRoleDiscoveryCfm>()->role, 1);
    EXPECT_TRUE(dmOf(0x0809).empty());
    request(cmBuildRoleDiscoveryReq(hfpAppQueue, kOther));
    a = upOf(CM_ROLE_DISCOVERY_CFM);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].as<CmRoleDiscoveryCfm>()->role, 2);
    request(cmBuildRoleDiscoveryReq(cmQueue, kPhone));
    EXPECT_EQ(dmOf(0x0809).size(), 1u);
    EXPECT_FALSE(dmLockFree());
    DmRoleDiscoveryCfm *c = primNew<DmRoleDiscoveryCfm>(DM_ROLE_DISCOVERY_CFM);
    c->addr = kPhone;
    c->ret.role = 0;
    dmRaw(c);
    EXPECT_EQ(cm()->dmSide.acl[0].role, 0);
    EXPECT_TRUE(dmLockFree());
}

// Role 0 is master and 1 is slave. The first two rows are answered at once. The third has to pass
// through a policy write, the switch command, the role change and a second policy write, and the
// profile is answered at the role change, before the policy is restored.
TEST_F(ScoRig, BnepRoleRequests)
{
    struct {
        const char *name;
        int acls;
        uint8_t recorded;
        uint8_t asked;
        int answers;          // CM_LINK_SWITCH_ROLE_CFM at once
        uint8_t result;
        bool switchWrite;     // the role-switch-only policy write starts a switch
    } rows[] = {
        {"slave while two ACLs", 2, 0, 1, 1, 31, false},
        {"already the role", 1, 0, 0, 1, 0, false},
        {"master from slave", 1, 1, 0, 0, 0, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        // Clears state left by the previous row, so that each exchange starts with none in
        // progress.
        cmScoVarsInit(cm());
        acl(kPhone, r.recorded);
        if (r.acls > 1)
            acl(kOther);
        bnepLink(0, kPhone, 7);
        CmBnepSetRoleReq *q = primNew<CmBnepSetRoleReq>(CM_BNEP_SET_ROLE_REQ);
        q->linkId = 7;
        q->role = r.asked;
        request(q);
        std::vector<RigMsg> a = upOf(CM_LINK_SWITCH_ROLE_CFM);
        // For the switching row this must be empty: an answer here would come before the role has
        // really changed.
        ASSERT_EQ((int)a.size(), r.answers);
        if (r.answers) {
            EXPECT_EQ(a[0].as<CmLinkSwitchRoleCfm>()->result, r.result);
        }
        std::vector<RigMsg> w = dmOf(0x080D);
        ASSERT_EQ(w.size(), r.switchWrite ? 1u : 0u);
        if (!r.switchWrite)
            continue;
        // Only role switch is allowed for the duration, so sniff and park are off until the policy
        // is written back.
        EXPECT_EQ(w[0].as<DmWriteLinkPolicyReq>()->settings, 0x0001);
        DmWriteLinkPolicyCfm *c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = kPhone;
        dmRaw(c);
        // The switch command may leave only after the policy write is confirmed.
        std::vector<RigMsg> s = dmOf(0x080B);
        ASSERT_EQ(s.size(), 1u);
        DmRoleChangeInd *ch = primNew<DmRoleChangeInd>(DM_ROLE_CHANGE_IND);
        ch->addr = kPhone;
        ch->role = 0;
        dmRaw(ch);
        a = upOf(CM_LINK_SWITCH_ROLE_CFM);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].as<CmLinkSwitchRoleCfm>()->result, 0);
        EXPECT_EQ(a[0].as<CmLinkSwitchRoleCfm>()->role, 0);
        EXPECT_EQ(cm()->dmSide.acl[0].role, 0);
        // The policy is written back with its settings, which ends the exchange.
        w = dmOf(0x080D);
        ASSERT_EQ(w.size(), 1u);
        c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = kPhone;
        dmRaw(c);
        EXPECT_TRUE(dmLockFree());
        EXPECT_EQ(cm()->serviceLockHeld, 0);
    }
}

// The new timeout is put in the ACL record as soon as the command is sent, before the controller
// has agreed. The answer comes as CM_SWITCH_ROLE_CFM, and status 2 is reported in it as 28.
TEST_F(ScoRig, SupervisionTimeoutWriteAnswers)
{
    acl(kPhone);
    CmLinkSupervisionTimeoutReq *q = primNew<CmLinkSupervisionTimeoutReq>(CM_SET_LINK_SUPERVISION_TIMEOUT_REQ);
    q->queueId = hfpAppQueue;
    q->timeout = 0x1F40;
    q->addr = kPhone;
    request(q);
    EXPECT_EQ(dmOf(0x0C37).size(), 1u);
    EXPECT_EQ(cm()->dmSide.acl[0].lsto, 0x1F40);
    DmWriteLinkSupervisionTimeoutCfm *c = primNew<DmWriteLinkSupervisionTimeoutCfm>(DM_WRITE_LINK_SUPERVISION_TIMEOUT_CFM);
    c->status = 2;
    c->addr = kPhone;
    dmRaw(c);
    std::vector<RigMsg> a = upOf(CM_SWITCH_ROLE_CFM);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].as<CmSwitchRoleCfm>()->result, 28);
    EXPECT_TRUE(dmLockFree());
    EXPECT_EQ(cm()->serviceLockHeld, 0);
}

// Rows run on the same state without a reset, so their order matters. Policy 2 follows a row that
// left the given mark at 1 and has to clear it, as does any value other than 0 and 1 tried here.
// The preference request sets the forbidden byte but leaves the mark alone, which is why its row
// ends with 1 and 0.
TEST_F(ScoRig, ScoPolicyAndPreferenceSetTheForbiddenByte)
{
    struct {
        PrimType type;
        uint32_t value;
        uint8_t forbidden;
        uint8_t given;
    } rows[] = {
        {CM_SCO_POLICY_REQ, 1, 1, 1},
        {CM_SCO_POLICY_REQ, 0, 0, 1},
        {CM_SCO_POLICY_REQ, 2, 0, 0},
        {CM_SCO_POLICY_REQ, 7, 0, 0},
        {CM_SCO_PREFERENCE_REQ, 1, 1, 0},
    };
    for (auto &r : rows) {
        if (r.type == CM_SCO_POLICY_REQ) {
            CmScoPolicyReq *q = primNew<CmScoPolicyReq>(r.type);
            q->policy = r.value;
            request(q);
        } else {
            CmScoPreferenceReq *q = primNew<CmScoPreferenceReq>(r.type);
            q->value = (uint8_t)r.value;
            request(q);
        }
        EXPECT_EQ(cm()->dmSide.aclVars.roleSwitchForbidden, r.forbidden) << r.value;
        EXPECT_EQ(cm()->policyVar.rolePolicyGiven, r.given) << r.value;
    }
}

// CM_SET_ROLE_REQ starts a switch only without BNEP links and for a role the
// head unit does not have already.
TEST_F(ScoRig, SetRoleSwitchesOnlyWhenNeeded)
{
    struct {
        const char *name;
        bool bnep;
        uint8_t recorded, asked;
        bool switches;
    } rows[] = {
        {"slave asks master", false, 1, 0, true},
        {"already master", false, 0, 0, false},
        {"a BNEP link exists", true, 1, 0, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        // BNEP links are cleared too, because a single leftover one would suppress the switch in
        // every later row.
        memset(cm()->bnepVar.connectVar, 0, sizeof cm()->bnepVar.connectVar);
        acl(kPhone, r.recorded);
        rfcLink(0, kPhone);
        if (r.bnep)
            bnepLink(0, kPhone, 7);
        cmSetRoleReqSend(&kPhone, r.asked);
        run();
        std::vector<RigMsg> w = dmOf(0x080D);
        ASSERT_EQ(w.size(), r.switches ? 1u : 0u);
        if (!r.switches) {
            // No command means no confirm that could end the exchange later, so the service lock
            // must already be back.
            EXPECT_EQ(cm()->serviceLockHeld, 0);
            continue;
        }
        EXPECT_EQ(w[0].as<DmWriteLinkPolicyReq>()->settings, 0x0001);
        DmWriteLinkPolicyCfm *c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = kPhone;
        dmRaw(c);
        ASSERT_EQ(dmOf(0x080B).size(), 1u);
        // The controller refuses: the switch ends with the policy written back.
        DmRoleChangeInd *ch = primNew<DmRoleChangeInd>(DM_ROLE_CHANGE_IND);
        ch->status = 0x23;
        ch->addr = kPhone;
        ch->role = 1;
        dmRaw(ch);
        // The failed indication carries a status of 0x23, and the record keeps role 1.
        EXPECT_EQ(cm()->dmSide.acl[0].role, 1);
        w = dmOf(0x080D);
        ASSERT_EQ(w.size(), 1u);
        // The write-back is computed as for an ordinary policy write: with one ACL and nothing
        // forbidden, role switch is allowed again.
        EXPECT_EQ(w[0].as<DmWriteLinkPolicyReq>()->settings, 0x000D);
        c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = kPhone;
        dmRaw(c);
        EXPECT_TRUE(dmLockFree());
        EXPECT_EQ(cm()->serviceLockHeld, 0);
    }
}

// With two ACLs the head unit makes itself master on each in turn: a switch
// where it is slave, then each record's policy written without role switches.
TEST_F(ScoRig, RoleEnforcementOverTwoAcls)
{
    // The head unit is slave to kPhone and already master to kOther, so only the first needs a
    // switch command.
    acl(kPhone, 1);
    acl(kOther, 0);
    rfcLink(0, kPhone);
    rfcLink(1, kOther, 2, 5);
    cmSwitchRoleReqSend(&kPhone, 0);
    run();
    // The confirm takes its address from the captured write, so the same helper serves whichever
    // ACL is being handled. A failed ASSERT leaves only the lambda and not the test.
    auto answer_policy = [&](uint16_t settings) {
        std::vector<RigMsg> w = dmOf(0x080D);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].as<DmWriteLinkPolicyReq>()->settings, settings);
        DmWriteLinkPolicyCfm *c = primNew<DmWriteLinkPolicyCfm>(DM_WRITE_LINK_POLICY_CFM);
        c->addr = w[0].as<DmWriteLinkPolicyReq>()->link.addr;
        dmRaw(c);
    };
    answer_policy(0x0001);
    std::vector<RigMsg> s = dmOf(0x080B);
    ASSERT_EQ(s.size(), 1u);
    DmRoleChangeInd *ch = primNew<DmRoleChangeInd>(DM_ROLE_CHANGE_IND);
    ch->addr = kPhone;
    ch->role = 0;
    dmRaw(ch);
    // The role change updates the record and marks it enforced before the policy without role
    // switch goes out.
    EXPECT_EQ(cm()->dmSide.acl[0].role, 0);
    EXPECT_EQ(cm()->dmSide.acl[0].roleEnforced, 1);
    answer_policy(0x000C);
    // kOther is marked without a switch of its own, so the next command is directly its policy
    // write.
    EXPECT_EQ(cm()->dmSide.acl[1].roleEnforced, 1);
    answer_policy(0x000C);
    // After the second record nothing is left to do, and the confirm just handled has released the
    // lock.
    EXPECT_TRUE(dmOf(0x080D).empty());
    EXPECT_TRUE(dmLockFree());
}

// The ACL's sub-rating is the tightest latency and the longest timeouts of
// the device's sniffing links, or none when one of them gave no set.
TEST_F(ScoRig, SniffSubratingOverTheSniffingLinks)
{
    struct {
        const char *name;
        bool secondGiven;
        uint16_t latency, remote, local;
    } rows[] = {
        {"both links give a set", true, 400, 6, 20},
        {"one link gives none", false, 0, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        memset(cm()->dmSide.acl, 0, sizeof cm()->dmSide.acl);
        acl(kPhone).mode = 2;
        theLogicalLink &a = rfcLink(0, kPhone);
        theLogicalLink &b = rfcLink(1, kPhone, 2, 5);
        a.lp.currentMode = b.lp.currentMode = CM_LINK_MODE_SNIFF;
        // The values are filled in for both rows and only this flag differs, so the second row
        // proves that the flag decides and stale values are ignored.
        b.lp.subrating = r.secondGiven ? 1 : 0;
        const uint16_t bSet[3] = {400, 6, 20};
        memcpy(b.lp.subratingValues, bSet, sizeof bSet);
        CmSniffSubratingLinkReq *q = primNew<CmSniffSubratingLinkReq>(CM_RFC_SNIFF_SUBRATING_REQ);
        // Link 1 with server channel 3 addresses the first of the two links; the second keeps the
        // set stored above.
        q->link = 1;
        q->serverChannel = 3;
        q->subrating = (uint16_t *)sched_zalloc(6);
        const uint16_t aSet[3] = {800, 4, 10};
        memcpy(q->subrating, aSet, sizeof aSet);
        request(q);
        std::vector<RigMsg> w = dmOf(0x7016);
        ASSERT_EQ(w.size(), 1u);
        const DmSniffSubratingReq *v = w[0].as<DmSniffSubratingReq>();
        // From {800, 4, 10} and {400, 6, 20} come min(800, 400) = 400, max(4, 6) = 6 and max(10,
        // 20) = 20. Without the second set all three are 0.
        EXPECT_EQ(v->maxLatency, r.latency);
        EXPECT_EQ(v->minRemoteTimeout, r.remote);
        EXPECT_EQ(v->minLocalTimeout, r.local);
        EXPECT_FALSE(dmLockFree());
        dmStatus(DM_SNIFF_SUBRATING_CFM, 0);
        EXPECT_TRUE(dmLockFree());
    }
}

} // namespace
