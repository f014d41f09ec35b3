// What follows an ACL's failed opening and its loss on the real CM: the
// remote-name read whose page failed, the role kept after a loss, the
// exchange of the lost ACL, and detach protection by link kind.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "tests/cm_core/cm_rig.h"

namespace {

const BdAddr P = {0x334455, 0x22, 0x0011};
const BdAddr Q = {0x667788, 0x44, 0x0033};

class CmAclLoss : public CmRig {
protected:
    void SetUp() override
    {
        CmRig::SetUp();
        startUp();
        take(dmQueue);
    }

    void aclInd(PrimType type, const BdAddr &a, uint8_t status)
    {
        DmAclOpenedInd *ind = (DmAclOpenedInd *)sched_zalloc(sizeof(DmAclOpenedInd));
        ind->type = type;
        ind->addr = a;
        ind->status = status;
        dmRaw(ind);
    }

    void aclDown(const BdAddr &a, uint8_t reason)
    {
        DmAclClosedInd *ind = (DmAclClosedInd *)sched_zalloc(sizeof(DmAclClosedInd));
        ind->type = DM_ACL_DISCONNECTED_IND;
        ind->addr = a;
        ind->reason = reason;
        dmRaw(ind);
    }
};

// A remote-name read pages the device; when that page fails the read ends
// as failed (result 7) at once. A failed page of another device
// changes nothing.
TEST_F(CmAclLoss, FailedPageEndsTheRemoteNameRead)
{
    request(cmBuildReadRemoteNameReq(pbapAppQueue, P));
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{0x0419});
    aclInd(DM_ACL_CONNECTED_IND, Q, 0x04);
    EXPECT_TRUE(take(pbapAppQueue).empty());
    EXPECT_EQ(cm()->dmLockHeld, 1);

    aclInd(DM_ACL_CONNECTED_IND, P, 0x04);
    std::vector<RigMsg> up = take(pbapAppQueue);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].type(), CM_READ_REMOTE_NAME_CFM);
    EXPECT_EQ(up[0].as<CmReadRemoteNameCfm>()->result, 7);
    EXPECT_TRUE(deviceAddrEqual(&up[0].as<CmReadRemoteNameCfm>()->addr, &P));
    // The read ends as every read does, with the page-parameter cache step.
    EXPECT_EQ(dmTypes().size(), 1u);
}

// With a role switch on close pending, the loss that leaves one ACL asks
// for the role on the one left.
TEST_F(CmAclLoss, RoleAskedForTheAclLeft)
{
    for (uint8_t onClose : {0, 1}) {
        SCOPED_TRACE(onClose);
        aclUp(P);
        aclUp(Q);
        EXPECT_EQ(cm()->dmSide.aclVars.roleSwitchWanted, 1);
        cm()->dmSide.acl[cmAclRecordFind(&cm()->dmSide, &P, nullptr)].roleEnforced = 1;
        CmAclRecord *next = nullptr;
        cmAclRecordFirstWithoutRoleEnforcement(&cm()->dmSide, &next);
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(deviceAddrEqual(&next->addr, &Q));
        cm()->dmSide.aclVars.roleSwitchOnClose = onClose;
        cm()->dmSide.aclVars.roleWanted = 0;
        cm()->serviceLockHeld = 1; // the request waits in line where it can be seen
        aclDown(P, 0x13);
        EXPECT_EQ(cm()->dmSide.aclVars.roleSwitchWanted, 0);
        MsgClass cls = 0;
        void *saved = nullptr;
        bool queued = msgSaveQueueTake(&cm()->serviceSaveQueue, &cls, &saved);
        EXPECT_EQ(queued, onClose == 1);
        if (queued) {
            const CmSetRoleReq *r = (const CmSetRoleReq *)saved;
            EXPECT_EQ(r->type, CM_SET_ROLE_REQ);
            EXPECT_TRUE(deviceAddrEqual(&r->addr, &Q));
            EXPECT_EQ(r->role, 0);
            pfree(saved);
        }
        cm()->serviceLockHeld = 0;
        aclDown(Q, 0x13);
    }
}

// The ACL of a running mode change goes: the exchange ends and both locks
// are free for the next request.
TEST_F(CmAclLoss, LossEndsTheRunningModeChange)
{
    aclUp(P);
    theLogicalLink &l = cm()->rfcVar.connectionVar[0];
    l.state = rfcConnected_s;
    l.addr = P;
    l.owner = hfpAppQueue;
    l.sco.handle = CM_SCO_HANDLE_NONE;
    request(cmBuildRfcModeChangeReq(l.linkId, l.serverChannel, 2));
    EXPECT_EQ(dmTypes(), std::vector<PrimType>{0x0803});
    EXPECT_EQ(cm()->dmLockHeld, 1);
    aclDown(P, 0x08);
    EXPECT_EQ(cm()->dmLockHeld, 0);
    EXPECT_EQ(cm()->serviceLockHeld, 0);
    EXPECT_EQ(cm()->dmVar.linkPolicyState, LINK_POLICY_IDLE_STATE);
    EXPECT_EQ(cmAclLossResult(0x13), 15);
    EXPECT_EQ(cmAclLossResult(0x08), 23);
}

// Detach of every ACL protects only the kinds its mask names.
TEST_F(CmAclLoss, DetachProtectsTheKindsOfItsMask)
{
    struct Case {
        uint32_t mask;
        bool detached;
    } cases[] = {{0x1, true}, {0x2, false}, {0x4, true}, {0x7, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        aclUp(P);
        theLogicalLink &l = cm()->rfcVar.connectionVar[0];
        l.state = rfcConnected_s; // an RFCOMM link on the ACL
        l.addr = P;
        CmAclDetachExtReq *r = (CmAclDetachExtReq *)sched_zalloc(sizeof(CmAclDetachExtReq));
        r->type = CM_ACL_DETACH_EXT_REQ;
        r->queueId = pbapAppQueue;
        r->flags = c.mask;
        request(r);
        std::vector<PrimType> dm = dmTypes();
        EXPECT_EQ(dm.size(), c.detached ? 1u : 0u);
        l.state = idle_s;
        l.addr = BdAddr{0, 0, 0};
        aclDown(P, 0x16);
        take(pbapAppQueue);
    }
}

} // namespace
