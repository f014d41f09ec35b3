// Identity requests answered from the device manager's confirms.
#include "drivers/profile_managers/connection_manager/cm_identity.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"

#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_eir.h"
#include "drivers/profile_managers/connection_manager/cm_link_status_maps.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "stack/common/msg_block.h"
#include "stack/dm/dm_lib.h"

namespace {

// Runs the identity requests towards the device manager and turns its confirms into answers for
// the requesting queue. Each request stores its queue in d->requester, one field shared by all of
// them, so a second request must not start before the first is answered. The remote name read has
// more states: with cached page parameters it first writes those, then cmRemoteNameAfterCache
// sends the name request, and a cancel may arrive in either phase. The address, local name and
// version confirms release the DM lock after posting the answer.
constexpr uint8_t VERSION_CANCELS = 2;  // cancels of HCI requests need at least this controller version

// A null name skips the copy, as for cancelled or failed reads. At most 40 characters are copied
// into a field of 41 bytes, so the last byte is never overwritten.
void nameCfmSend(QueueId queue, uint8_t result, const BdAddr *addr, const char *name)
{
    auto *p = primNew<CmReadRemoteNameCfm>(CM_READ_REMOTE_NAME_CFM);
    p->result = result;
    p->addr = *addr;
    if (name)
        memcpy(p->name, name, strnlen(name, CM_NAME_MAX));
    sched_post_message(queue, CM_PRIM, p);
}

// Picks the statuses that get an extra log line; the result sent to the requester does not depend
// on it.
bool connectAttemptFailed(uint8_t status)
{
    return status == 4 || status == 8 || status == 13 || status == 15 || status == 16;
}

// Clears the read's state before the clock offset refresh for the same address. The DM lock is not
// released in this function, unlike in the other confirm handlers.
void nameEnded(CmDmSide *d, const CmDmSideCore &core)
{
    d->identity.nameSent = 0;
    d->identity.nameRunning = 0;
    cmClockOffsetRefresh(d, core, &d->identity.nameAddr);
}

} // namespace

void cmRemoteNameCancelledSend(QueueId queue, const BdAddr *addr)
{
    nameCfmSend(queue, CM_RESULT_CANCELLED, addr, nullptr);
}

void cmReadRemoteNameReqHandler(CmDmSide *d, const CmReadRemoteNameReq *req)
{
    d->requester = req->queueId;
    d->identity.nameRunning = 1;
    d->identity.nameCancelPending = 0;
    d->identity.nameAddr = req->addr;
    const CmParamCacheEntry *e = cmParamCacheLookup(&d->cache, &req->addr);
    // With a cache entry the parameters are written first and nameSent stays 0, which tells a
    // cancel that no name request is out yet. The read continues in cmRemoteNameAfterCache.
    if (e) {
        cmParamCacheWrite(d, CM_KIND_CM, CM_READ_REMOTE_NAME_REQ, &req->addr, e->clockOffset, e->pageScanMode,
                          e->pageScanRepMode);
        return;
    }
    d->identity.nameSent = 1;
    dmSendRemoteNameReq(&req->addr);
}

void cmRemoteNameAfterCache(CmDmSide *d, const CmDmSideCore &core)
{
    // A cancel that came during the cache write is honoured here, before any name request goes
    // out. The requester is answered first, then the state is cleared and the clock offset refresh
    // started.
    if (d->identity.nameCancelPending) {
        nameCfmSend(d->requester, CM_RESULT_CANCELLED, &d->identity.nameAddr, nullptr);
        d->identity.nameRunning = 0;
        d->identity.nameSent = 0;
        d->identity.nameCancelPending = 0;
        d->identity.nameCancelFinishing = 1;
        cmClockOffsetRefresh(d, core, &d->identity.nameAddr);
        return;
    }
    d->identity.nameSent = 1;
    dmSendRemoteNameReq(&d->identity.nameAddr);
}

int cmCancelReadRemoteNameReqHandler(CmDmSide *d, const CmDmSideCore &core, const CmAddrReq *req)
{
    // Queue and address must both match the running read, so one task cannot cancel another's.
    if (!d->identity.nameRunning || req->queueId != d->requester ||
        !deviceAddrEqual(&req->addr, &d->identity.nameAddr))
        return 0;
    if (d->identity.nameSent) {
        // On an older controller nothing is sent, yet 1 is returned: the read simply runs on to
        // its ordinary confirm.
        if (core.versionByte >= VERSION_CANCELS)
            dmSendRemoteNameCancelReq(&req->addr);
    } else {
        // Nothing is out to cancel yet, so the wish is only noted for when the cache write ends.
        d->identity.nameCancelPending = 1;
    }
    return 1;
}

void cmHciRemoteNameStatusHandler(CmDmSide *d, const CmDmSideCore &core, const DmRemoteNameCfm *cfm)
{
    char name[CM_NAME_MAX + 1];
    // The name is passed as a single part, and a part ends after 32 bytes, so the result is at
    // most 32 characters although the buffer has room for 40.
    const uint8_t *parts[1] = {cfm->name};
    cmNameJoin(parts, 1, name);
    // The copy for sdQueue is made before the check that the confirm belongs to the running read,
    // so names from other reads reach it too. It is left out when sdQueue asked itself, since it
    // gets the regular confirm.
    if (cfm->status == 0 && d->requester != sdQueue && name[0] != '\0') {
        auto *p = primNew<CmRemoteNameCopyInd>(CM_REMOTE_NAME_COPY_IND);
        p->addr = cfm->addr;
        memcpy(p->name, name, sizeof name);
        sched_post_message(sdQueue, CM_PRIM, p);
    }
    // A confirm for another address, or one arriving with no request out, must not end the current
    // read.
    if (!d->identity.nameSent || !deviceAddrEqual(&cfm->addr, &d->identity.nameAddr))
        return;
    nameCfmSend(d->requester, cmRemoteNameStatusToResult(cfm->status), &cfm->addr, cfm->status == 0 ? name : nullptr);
    if (connectAttemptFailed(cfm->status))
        DLOGE("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmHciRemoteNameStatusHandler", 42);
    nameEnded(d, core);
}

void cmReadLocalBdAddrReqHandler(CmDmSide *d, const CmQueueReq *req)
{
    d->requester = req->queueId;
    dmSendReadBdAddrReq();
}

void cmReadLocalBdAddrCfmHandler(CmDmSide *d, const DmReadBdAddrCfm *cfm)
{
    auto *p = primNew<CmReadLocalBdAddrCfm>(CM_READ_LOCAL_BD_ADDR_CFM);
    // The confirm has no result field; a failed read shows only in the address not being filled
    // in.
    if (cfm->status == 0)
        p->addr = cfm->ret.addr;
    sched_post_message(d->requester, CM_PRIM, p);
    cmDmLockRelease();
}

void cmReadLocalNameReqHandler(CmDmSide *d, const CmQueueReq *req)
{
    d->requester = req->queueId;
    dmSendReadLocalNameReq();
}

int cmReadLocalNameCfmHandler(CmDmSide *d, const CmDmSideCore &core, DmReadLocalNameCfm *cfm)
{
    char name[CM_NAME_MAX + 1];
    cmNameJoin(cfm->ret.name, HCI_EV_NAME_BLOCKS, name);
    // The blocks are freed right after joining, ahead of the branches, so no return path can leak
    // them.
    freePointerArray(reinterpret_cast<void **>(cfm->ret.name), HCI_EV_NAME_BLOCKS);
    // During start-up, a missing EIR name means this read was made for the EIR data, so no
    // requester is answered. Once eir->name is set the confirm takes the ordinary path below.
    if (core.startingUp && d->eir && !d->eir->name) {
        if (cfm->status != 0) {
            // Start-up goes on without a name in the response; the lock
            // stays with the configuration.
            DLOGE("%s: local name not read (status 0x%02X), EIR without a name\n", "cmReadLocalNameCfmHandler",
                  cfm->status);
            return 1;
        }
        pfree(d->eir->pendingName);
        size_t n = strlen(name);
        // The extra byte holds the terminator: a name of 3 characters takes 4 bytes. The earlier
        // pending name was freed just above, as the pointer is overwritten here.
        d->eir->pendingName = static_cast<char *>(sched_alloc(n + 1));
        memcpy(d->eir->pendingName, name, n + 1);
        cmEirNameUpdate(d);     // the write's confirm goes on with start-up
        return 0;
    }
    auto *p = primNew<CmReadLocalNameCfm>(CM_READ_LOCAL_NAME_CFM);
    if (cfm->status == 0)
        memcpy(p->name, name, sizeof name);
    sched_post_message(d->requester, CM_PRIM, p);
    cmDmLockRelease();
    return 0;
}

void cmReadRemoteVersionReqHandler(CmDmSide *d, const CmAddrReq *req)
{
    d->requester = req->queueId;
    dmSendReadRemoteVersionReq(&req->addr);
}

void cmReadRemoteVersionCfmHandler(CmDmSide *d, const DmReadRemoteVersionCfm *cfm)
{
    auto *p = primNew<CmReadRemoteVersionCfm>(CM_READ_REMOTE_VERSION_CFM);
    p->result = cmRemoteVersionStatusToResult(cfm->status);
    p->addr = cfm->addr;
    // The version fields mean something only on success; on failure the requester has the mapped
    // result and the address.
    if (cfm->status == 0) {
        p->version = cfm->version;
        p->manufacturer = cfm->manufacturer;
        p->subversion = cfm->subversion;
    }
    sched_post_message(d->requester, CM_PRIM, p);
    cmDmLockRelease();
}
