// Entries of the sides still to come; see cm_pending.h.
#include "drivers/profile_managers/connection_manager/cm_pending.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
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

void cmScoVendorCfm(CmData *, const uint8_t *, uint16_t) {}

void cmPendingDeinit(CmData *) {}

void cmRepairContinue(CmData *cm, uint8_t repaired)
{
    if (cm->l2caVar.connectState == CM_L2CA_SSP_REPAIR)
        cmL2caRepairContinue(cm, repaired);
}

// ---- stand-ins for the mode engine and the link-policy write ----------------------
// Until they land, a channel's ACL is taken as active and its link policy
// as written: the channel side goes on at once.

void cmDmModeChangeReqSend(uint8_t kind, uint8_t, uint8_t)
{
    if (kind == CM_KIND_L2CA && cmData)
        cmL2caLinkPolicyWritten(cmData);
}

void cmWriteLinkPolicyReqSend(const BdAddr *, uint8_t kind)
{
    if (kind == CM_KIND_L2CA && cmData)
        cmL2caLinkPolicyWritten(cmData);
}

namespace {

TimerId g_repairTimer = TIMER_ID_NONE;

struct RepairTimerInd {
    PrimType type;
    BdAddr addr;
    uint16_t id;
};

void repairTimerFired(uint16_t, void *)
{
    g_repairTimer = TIMER_ID_NONE;
    if (!cmData)
        return;
    auto *ind = (RepairTimerInd *)sched_zalloc(sizeof(RepairTimerInd));
    ind->type = CM_SM_REPAIR_TIMER_IND;
    ind->addr = cmData->sec.repairAddr;
    ind->id = cmData->sec.repairId;
    sched_post_message(scQueue, CM_PRIM, ind);
}

} // namespace

void cmRepairTimerStart(CmData *cm, const BdAddr *addr)
{
    cm->sec.repairAddr = *addr;
    cm->sec.repairPending = 1;
    if (g_repairTimer != TIMER_ID_NONE)
        sched_cancel_timer(g_repairTimer, nullptr, nullptr);
    g_repairTimer = sched_add_timer(300000, repairTimerFired, 0, nullptr);
}

void cmRepairTimerStop(CmData *)
{
    if (g_repairTimer != TIMER_ID_NONE)
        sched_cancel_timer(g_repairTimer, nullptr, nullptr);
    g_repairTimer = TIMER_ID_NONE;
}
