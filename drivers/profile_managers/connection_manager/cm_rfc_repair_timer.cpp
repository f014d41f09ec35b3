// The wait before a re-pairing: 300 ms after a connect failed for a stale
// key, the security controller is asked to pair again, under a new running
// id so that an answer to an earlier wait no longer matches.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"

namespace {

struct RepairTimerInd { // CM_SM_REPAIR_TIMER_IND
    PrimType type;
    BdAddr addr;
    uint16_t id;
};

void repairTimeout(uint16_t, void *)
{
    CmData *cm = cmData;
    if (!cm)
        return;
    cm->rfcVar.repairTimer = TIMER_ID_NONE;
    auto *p = static_cast<RepairTimerInd *>(sched_zalloc(sizeof(RepairTimerInd)));
    p->type = CM_SM_REPAIR_TIMER_IND;
    p->addr = cm->sec.repairAddr;
    p->id = cm->sec.repairId;
    sched_post_message(scQueue, CM_PRIM, p);
}

} // namespace

void cmRepairTimerStart(CmData *cm, const BdAddr *)
{
    cmRepairTimerStop(cm);
    cm->sec.repairPending = 1;
    cm->rfcVar.repairTimer = sched_add_timer(CM_RFC_REPAIR_WAIT_US, repairTimeout, 0, nullptr);
}

void cmRepairTimerStop(CmData *cm)
{
    if (cm->rfcVar.repairTimer != TIMER_ID_NONE)
        sched_cancel_timer(cm->rfcVar.repairTimer, nullptr, nullptr);
    cm->rfcVar.repairTimer = TIMER_ID_NONE;
    cm->sec.repairId++;
    cm->sec.repairPending = 0;
}
