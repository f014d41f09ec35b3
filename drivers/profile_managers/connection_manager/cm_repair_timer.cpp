// The short wait before a connect has the security controller pair the
// device again: the controller hears of it with a running id, so that an
// answer to a wait that was stopped meanwhile no longer matches.
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"

namespace {

constexpr uint32_t REPAIR_WAIT_US = 300000;

void repairTimerFired(uint16_t, void *)
{
    CmData *cm = cmData;
    if (!cm || !cm->sec.repairTimerArmed)
        return;
    cm->sec.repairTimerArmed = 0;
    cm->sec.repairTimer = TIMER_ID_NONE;
    cm->sec.repairId++;
    cm->sec.repairPending = 1;
    auto *p = static_cast<CmSmRepairTimerInd *>(sched_zalloc(sizeof(CmSmRepairTimerInd)));
    p->type = CM_SM_REPAIR_TIMER_IND;
    p->addr = cm->sec.repairAddr;
    p->id = cm->sec.repairId;
    sched_post_message(scQueue, CM_PRIM, p);
}

} // namespace

void cmRepairTimerStart(CmData *cm, const BdAddr *addr)
{
    if (cm->sec.repairTimerArmed)
        sched_cancel_timer(cm->sec.repairTimer, nullptr, nullptr);
    cm->sec.repairAddr = *addr;
    cm->sec.repairTimer = sched_add_timer(REPAIR_WAIT_US, repairTimerFired, 0, nullptr);
    cm->sec.repairTimerArmed = 1;
}

void cmRepairTimerStop(CmData *cm)
{
    if (cm->sec.repairTimerArmed)
        sched_cancel_timer(cm->sec.repairTimer, nullptr, nullptr);
    cm->sec.repairTimerArmed = 0;
    cm->sec.repairTimer = TIMER_ID_NONE;
    cm->sec.repairId++;
    cm->sec.repairPending = 0;
}
