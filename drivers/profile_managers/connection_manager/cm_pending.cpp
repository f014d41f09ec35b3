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

void cmSdcEventDispatch(CmData *cm)
{
    drop(cm, CLASS_SDP);
}

void cmBnepEventDispatch(CmData *cm)
{
    drop(cm, CLASS_BNEP);
}

void cmDmPendingHandler(CmData *) {}

void cmPendingDeinit(CmData *) {}

void cmRepairContinue(CmData *, uint8_t) {}

bool cmSdcSearchListed(const CmData *, const BdAddr *) { return false; }

bool cmSdcRunningSearchAddr(const CmData *, BdAddr *) { return false; }

void cmSdcSearchModeReady(CmData *) {}

void cmRfcAclLoss(CmData *, const BdAddr *, uint8_t) {}

void cmL2caAclLoss(CmData *, const BdAddr *, uint8_t) {}

void cmBnepAclLoss(CmData *, const BdAddr *, uint8_t) {}

void cmSdcAclLoss(CmData *, const BdAddr *) {}
