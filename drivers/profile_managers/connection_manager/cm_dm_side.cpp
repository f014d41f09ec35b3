// The device-manager side's state, lock releases and one-byte answers.
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"

// Puts the side into its idle state. Queue ids and class values need their explicit "none"
// constants, since zeroing would leave 0 there instead. The eir pointer is overwritten without a
// free, so a side in use must go through cmDmSideDeinit first.
void cmDmSideInit(CmDmSide *d)
{
    d->requester = QUEUE_ID_NONE;
    d->inquiry = CmInquiryVars{CM_INQUIRY_APP_STATE_IDLE, CM_INQUIRY_DM_STATE_IDLE, QUEUE_ID_NONE,
                               CM_IAC_LAP_GENERAL, 0, 0};
    d->scan = CmScanVars{};
    d->scan.pageScanHolder = QUEUE_ID_NONE;
    d->scan.codWritten = CM_CLASS_NONE;
    d->scan.codPending = CM_CLASS_NONE;
    d->iac = CmIacVars{};
    d->iac.limitedRequester = QUEUE_ID_NONE;
    cmParamCacheInit(&d->cache);
    d->cacheWrite = CmCacheWrite{};
    d->identity = CmIdentityVars{};
    cmAclInit(d);
    d->eir = nullptr;
}

// A timer is cancelled only while its armed flag is set. Clearing the flags and eir keeps a second
// call from cancelling or freeing those again.
void cmDmSideDeinit(CmDmSide *d)
{
    if (d->inquiry.agingArmed)
        sched_cancel_timer(d->inquiry.agingTimer, nullptr, nullptr);
    d->inquiry.agingArmed = 0;
    if (d->iac.restoreArmed)
        sched_cancel_timer(d->iac.restoreTimer, nullptr, nullptr);
    d->iac.restoreArmed = 0;
    cmAclDeinit(d);
    cmParamCacheFree(&d->cache);
    cmEirRecordFree(d->eir);
    d->eir = nullptr;
}

// The posted block belongs to the receiving queue, so the caller has nothing to free.
void cmResultCfmSend(QueueId queue, PrimType type, uint8_t result)
{
    CmResultCfm *p = static_cast<CmResultCfm *>(sched_zalloc(sizeof(CmResultCfm)));
    p->type = type;
    p->result = result;
    sched_post_message(queue, CM_PRIM, p);
}
