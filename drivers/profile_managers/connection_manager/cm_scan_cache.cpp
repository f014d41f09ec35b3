// Cached page parameters written to the device manager (clock offset, then
// the page scan modes), continued by who asked; and the refresh after a
// connect or a name read.
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "stack/dm/dm_lib.h"

// Hands a device's cached page parameters to the device manager before a connection or name read,
// and refreshes the clock offset afterwards. cmParamCacheWrite notes the request in d->cacheWrite
// and sends the clock offset; its confirm sends the page modes, and the confirm of those resumes
// the side named by the noted kind. The refresh reads the offset if links are up, then clears the
// device manager's cache. Both message senders here post to the connection manager's own queue.
void cmDmAclParamsCacheReqSend(uint8_t kind, const BdAddr *addr, uint16_t offset, uint8_t mode, uint8_t repMode)
{
    CmDmAclParamsCacheReq *p = static_cast<CmDmAclParamsCacheReq *>(sched_zalloc(sizeof(CmDmAclParamsCacheReq)));
    p->type = CM_DM_ACL_PARAMS_CACHE_REQ;
    p->kind = kind;
    p->addr = *addr;
    p->clockOffset = offset;
    p->pageScanMode = mode;
    p->pageScanRepMode = repMode;
    sched_post_message(cmQueue, CM_PRIM, p);
}

void cmDmClockOffsetCacheReqSend(const BdAddr *addr)
{
    CmDmClockOffsetCacheReq *p =
        static_cast<CmDmClockOffsetCacheReq *>(sched_zalloc(sizeof(CmDmClockOffsetCacheReq)));
    p->type = CM_DM_CLOCK_OFFSET_CACHE_REQ;
    p->addr = *addr;
    sched_post_message(cmQueue, CM_PRIM, p);
}

void cmParamCacheWrite(CmDmSide *d, uint8_t kind, PrimType type, const BdAddr *addr, uint16_t offset, uint8_t mode,
                       uint8_t repMode)
{
    // There is room for one write only: another one started before the page-mode confirm would
    // replace the address and kind that the confirms rely on.
    d->cacheWrite = CmCacheWrite{*addr, mode, repMode, kind, type};
    dmSendWriteCachedClockOffsetReq(addr, offset);
}

void cmDmAclParamsCacheReqHandler(CmDmSide *d, const CmDmAclParamsCacheReq *req)
{
    // The message carries no request type, so 0 is noted; the type matters later only for kind
    // CM_KIND_CM.
    cmParamCacheWrite(d, req->kind, 0, &req->addr, req->clockOffset, req->pageScanMode, req->pageScanRepMode);
}

void cmDmClockOffsetCacheReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmDmClockOffsetCacheReq *req)
{
    cmClockOffsetRefresh(d, core, &req->addr);
}

void cmClockOffsetRefresh(CmDmSide *d, const CmDmSideCore &core, const BdAddr *addr)
{
    // Without a linkCount callback the device counts as having no links, and the offset is not
    // read.
    int links = core.linkCount ? core.linkCount(addr, CM_LINKS_ALL) : 0;
    if (links > 0 && !d->identity.nameCancelFinishing)
        dmSendReadClockOffsetReq(addr);
    else
        dmSendClearParamCacheReq(addr);
}

// Takes no status, so the page modes are sent whatever became of the clock offset.
void cmWriteCachedClockOffsetCfmHandler(CmDmSide *d)
{
    const CmCacheWrite &w = d->cacheWrite;
    dmSendWriteCachedPageModeReq(&w.addr, w.pageScanMode, w.pageScanRepMode);
}

// Resumes whoever asked for the write. The DM lock is released here for L2CAP, after its
// continuation, and for RFCOMM, before it; the name read, security, BNEP and SDC branches leave it
// to their continuations.
void cmWriteCachedPageModeCfmHandler(CmDmSide *d, const CmDmSideCore &core)
{
    const CmCacheWrite &w = d->cacheWrite;
    if (w.kind == CM_KIND_CM && w.type == CM_READ_REMOTE_NAME_REQ) {
        cmRemoteNameAfterCache(d, core);
        return;
    }
    if (w.kind == CM_KIND_SC) {
        cmSecCachedParamsWritten(cmData);
        return;
    }
    if (w.kind == CM_KIND_L2CA) {
        cmL2caCachedParamsWritten(cmData);
        cmDmLockRelease();
        return;
    }
    if (w.kind == CM_KIND_BNEP) {
        cmBnepCachedParamsWritten(cmData, &w.addr);
        return;
    }
    if (w.kind == CM_KIND_SDC) {
        cmSdcCachedParamsWritten(cmData);
        return;
    }
    if (w.kind == CM_KIND_RFC) {
        cmDmLockRelease();
        cmRfcCachedParamsWritten(cmData);
        return;
    }
    // The channel sides, the service search and the security side continue
    // their own exchanges here once they are built; until then the locks
    // are given back.
    cmServiceLockRelease();
    cmDmLockRelease();
}

void cmReadClockOffsetCfmHandler(CmDmSide *d, uint8_t status, const BdAddr *addr, uint16_t offset)
{
    if (status == 0)
        cmParamCacheStoreOffset(&d->cache, addr, offset);
    // Sent after a failed read too, because the DM lock is released only by the confirm of this
    // clear.
    dmSendClearParamCacheReq(addr);
}

void cmClearParamCacheCfmHandler(CmDmSide *d)
{
    // A cancelled name read ends here, so its four flags fall together before the lock is given
    // back.
    if (d->identity.nameCancelFinishing) {
        d->identity.nameCancelFinishing = 0;
        d->identity.nameRunning = 0;
        d->identity.nameSent = 0;
        d->identity.nameCancelPending = 0;
    }
    cmDmLockRelease();
}
