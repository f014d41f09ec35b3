// Entries of the sides still to come; see cm_pending.h.
#include "drivers/profile_managers/connection_manager/cm_pending.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"

static void drop(CmData *cm, MsgClass cls)
{
    cmFreeMessage(cls, cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

void cmNotBuiltDmHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
    cmDmLockRelease();
}

void cmNotBuiltServiceHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
    cmServiceLockRelease();
}

void cmNotBuiltHandler(CmData *cm)
{
    drop(cm, CM_PRIM);
}

void cmL2capEventDispatch(CmData *cm)
{
    drop(cm, CLASS_L2CAP);
}

void cmRfcEventDispatch(CmData *cm)
{
    cmStartupRfcInitCfm(cm);
    drop(cm, CLASS_RFCOMM);
}

void cmBnepEventDispatch(CmData *cm)
{
    drop(cm, CLASS_BNEP);
}

void cmDmPendingHandler(CmData *) {}

void cmScoVendorCfm(CmData *, const uint8_t *, uint16_t) {}

void cmPendingDeinit(CmData *) {}

void cmRepairContinue(CmData *, uint8_t) {}

// Link policy until its side lands: the write itself, and on its confirm
// the mode engine's continuation (kind 5) or both locks released.
namespace {
uint8_t standInPolicyKind = 0xFF;

uint16_t standInRoleSwitchBit(CmData *cm)
{
    return !cm->dmSide.aclVars.roleSwitchForbidden && cmAclRecordCount(&cm->dmSide) < 2 ? 0x0001 : 0;
}
} // namespace

void cmWriteLinkPolicy(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    CmAclRecord *r = nullptr;
    cmAclRecordFind(&cm->dmSide, addr, &r);
    standInPolicyKind = kind;
    dmSendWriteLinkPolicyReq(addr, (uint16_t)((r ? r->linkPolicy : cm->dmVar.defaultLinkPolicy) |
                                              standInRoleSwitchBit(cm)));
}

void cmWriteLinkPolicySwitchOnly(CmData *cm, const BdAddr *addr, uint8_t kind)
{
    standInPolicyKind = kind;
    dmSendWriteLinkPolicyReq(addr, standInRoleSwitchBit(cm));
}

void cmDmWriteLinkPolicyCfmHandler(CmData *cm)
{
    const auto *c = static_cast<const DmWriteLinkPolicyCfm *>(cm->recvMsgP);
    uint8_t kind = standInPolicyKind;
    standInPolicyKind = 0xFF;
    if (kind == CM_MODE_KIND_ACL) {
        cmModeLinkPolicyWritten(cm, &c->addr);
        return;
    }
    if (kind != 0xFF) {
        cmDmLockRelease();
        cmServiceLockRelease();
    }
}

void cmRoleSwitchModeReached(CmData *, const BdAddr *)
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

void cmRfcAclLoss(CmData *, const BdAddr *, uint8_t) {}

void cmL2caAclLoss(CmData *, const BdAddr *, uint8_t) {}

void cmBnepAclLoss(CmData *, const BdAddr *, uint8_t) {}
