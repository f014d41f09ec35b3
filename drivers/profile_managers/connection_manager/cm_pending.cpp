// Entries of the sides still to come; see cm_pending.h.
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"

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

void cmSdcEventDispatch(CmData *cm)
{
    drop(cm, CLASS_SDP);
}

void cmBnepEventDispatch(CmData *cm)
{
    drop(cm, CLASS_BNEP);
}

void cmDmPendingHandler(CmData *) {}

void cmScoVendorCfm(CmData *, const uint8_t *, uint16_t) {}

void cmPendingDeinit(CmData *) {}

// Only RFCOMM connects re-pair so far.
void cmRepairContinue(CmData *cm, uint8_t repaired)
{
    cmRfcRepairContinue(cm, repaired);
}
