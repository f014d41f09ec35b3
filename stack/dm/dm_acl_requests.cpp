// Requests to the ACL side: the 0x2801-0x2806 group of task 0 (link
// parameter cache, default link policy, the connection manager's open and
// close), the cache updates from inquiry results and clock offsets, ACL
// activity, the completed-packets report, and task 2 (dmAcl) with L2CAP's
// requests.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_dm_entry.h"

namespace {

// Turns typed requests into calls on the shared ACL records and the dmParamCache list, and sends
// the confirmations. dmAclHandler and dmAclTaskHandler pick a case by the primitive's type and
// normally free the primitive once the helper returns, so helpers may read an address from it but
// must not keep the pointer. An open request for a link that is already usable is confirmed at
// once; while the record is not yet usable, nothing is sent from here. Cache entries are created
// by the two write requests alone, and dmAclCacheUpdate and dmAclCacheWriteOffset change existing
// ones.
DmParamCacheEntry *cache_entry(const BdAddr *addr)
{
    DmParamCacheEntry *e = dmAclCacheFind(addr);
    if (e)
        return e;
    e = static_cast<DmParamCacheEntry *>(sched_zalloc(sizeof(DmParamCacheEntry)));
    deviceAddrCopy(&e->addr, addr);
    e->pageScanRepMode = 2;
    e->pageScanMode = 0;
    // New entries go in at the head. The lookup above keeps one entry per address, which
    // clear_cache relies on, as it removes a single match.
    e->next = dmParamCache;
    dmParamCache = e;
    return e;
}

// An offset learnt while an encrypted-at-connection link exists is not
// handed to the controller as usable.
uint8_t offset_usable(const BdAddr *addr)
{
    // Without a connected record the answer is 1. Callers store the result beside the offset, so a
    // later change of the link does not alter it until the next write.
    const DmAclRecord *acl = dmAclFindConnected(addr);
    return (!acl || !(acl->flags & DM_ACL_F_ENCRYPTED_AT_CONNECT)) ? 1 : 0;
}

void cache_cfm(PrimType type, uint8_t status, const BdAddr *addr)
{
    DmAddrCfm *c = static_cast<DmAddrCfm *>(dmNewUp(type, sizeof(DmAddrCfm)));
    c->status = status;
    deviceAddrCopy(&c->addr, addr);
    dmSendUp(c);
}

void clear_cache(const BdAddr *addr)
{
    // pp is the link that leads to the entry, so the head and later entries unlink the same way.
    for (DmParamCacheEntry **pp = &dmParamCache; *pp; pp = &(*pp)->next) {
        if (deviceAddrEqual(&(*pp)->addr, addr)) {
            DmParamCacheEntry *e = *pp;
            *pp = e->next;
            pfree(e);
            cache_cfm(DM_CLEAR_PARAM_CACHE_CFM, DM_STATUS_SUCCESS, addr);
            // The walk must stop here: the loop step reads through *pp, which is null once the
            // last entry has been removed.
            return;
        }
    }
    cache_cfm(DM_CLEAR_PARAM_CACHE_CFM, DM_STATUS_COMMAND_DISALLOWED, addr);
}

void l2cap_open(const DmL2capAclOpenReq *p)
{
    // Null means the open failed and is confirmed with no handle. A record that is not yet usable
    // gets no confirmation here.
    DmAclRecord *acl = dmAclOpen(&p->addr, DM_ACL_USER_L2CAP, &p->security);
    if (!acl)
        dmAclSendL2capOpenCfm(DM_L2CAP_OPEN_FAILED, DM_HANDLE_NONE, &p->addr, 0);
    else if (dmAclUsable(acl))
        dmAclSendL2capOpenCfm(DM_STATUS_SUCCESS, acl->handle, &acl->addr, acl->encrypted);
}

void l2cap_close(const DmL2capAclCloseReq *p)
{
    DmAclRecord *acl = dmAclFindByHandle(p->handle);
    // An unknown handle is ignored without an answer. The release names only L2CAP's user bit, so
    // the connection manager's use is a separate matter.
    if (acl)
        dmAclRelease(&acl->addr, p->reason, DM_ACL_USER_L2CAP);
}

} // namespace

void dmAclHandler(void *prim)
{
    PrimHeader *h = static_cast<PrimHeader *>(prim);
    switch (h->type) {
    case DM_WRITE_CACHED_PAGE_MODE_REQ: {
        const DmWriteCachedPageModeReq *p = static_cast<const DmWriteCachedPageModeReq *>(prim);
        DmParamCacheEntry *e = cache_entry(&p->addr);
        e->pageScanMode = p->pageScanMode;
        e->pageScanRepMode = p->pageScanRepMode;
        cache_cfm(DM_WRITE_CACHED_PAGE_MODE_CFM, DM_STATUS_SUCCESS, &p->addr);
        break;
    }
    case DM_WRITE_CACHED_CLOCK_OFFSET_REQ: {
        const DmWriteCachedClockOffsetReq *p = static_cast<const DmWriteCachedClockOffsetReq *>(prim);
        DmParamCacheEntry *e = cache_entry(&p->addr);
        e->clockOffset = p->clockOffset;
        e->offsetUsable = offset_usable(&p->addr);
        cache_cfm(DM_WRITE_CACHED_CLOCK_OFFSET_CFM, DM_STATUS_SUCCESS, &p->addr);
        break;
    }
    case DM_CLEAR_PARAM_CACHE_REQ:
        clear_cache(&static_cast<const DmClearParamCacheReq *>(prim)->addr);
        break;
    case DM_SET_DEFAULT_LINK_POLICY_REQ:
        dmDefaultLinkPolicy = static_cast<const DmSetDefaultLinkPolicyReq *>(prim)->policy;
        break;
    case DM_ACL_OPEN_REQ: {
        const DmAclOpenReq *p = static_cast<const DmAclOpenReq *>(prim);
        DmAclRecord *acl = dmAclOpen(&p->addr, DM_ACL_USER_CM, nullptr);
        if (!acl)
            dmAclSendOpenCfm(&p->addr, 0);
        else if (dmAclUsable(acl))
            dmAclSendOpenCfm(&acl->addr, 1);
        break;
    }
    case DM_ACL_CLOSE_REQ:
        dmAclRelease(&static_cast<const DmAclCloseReq *>(prim)->addr, HCI_REASON_REMOTE_USER, DM_ACL_USER_CM);
        break;
    default:
        break;
    }
    pfree(prim);
}

void dmAclCacheUpdate(const BdAddr *addr, uint8_t pageScanRepMode, uint8_t pageScanMode, uint16_t clockOffset)
{
    // Addresses without an entry are skipped, so inquiry results cannot make the cache grow.
    DmParamCacheEntry *e = dmAclCacheFind(addr);
    if (!e)
        return;
    e->pageScanRepMode = pageScanRepMode;
    e->pageScanMode = pageScanMode;
    e->clockOffset = clockOffset;
    e->offsetUsable = offset_usable(addr);
}

void dmAclCacheWriteOffset(const BdAddr *addr, uint16_t clockOffset)
{
    DmParamCacheEntry *e = dmAclCacheFind(addr);
    if (!e)
        return;
    e->clockOffset = clockOffset;
    e->offsetUsable = offset_usable(addr);
}

void dmAclActivity(uint16_t handle)
{
    DmAclRecord *acl = dmAclFindByHandle(handle);
    if (!acl || dmAclLow(acl) != DM_ACL_CONNECTED)
        return;
    uint32_t now = dmAclNow100ms();
    if (now != acl->lastActivity)
        acl->lastActivity = now;
    // The bit is set before the call below, so later activity on this link does not announce it a
    // second time.
    if (!(acl->users & DM_ACL_USER_L2CAP)) {
        // An incoming link: L2CAP learns of it before its first data.
        acl->users |= DM_ACL_USER_L2CAP;
        DmL2capAclOpenedInd *p = static_cast<DmL2capAclOpenedInd *>(sched_zalloc(sizeof(DmL2capAclOpenedInd)));
        p->type = DM_L2CAP_ACL_OPENED_IND;
        p->queue = dmL2capQueue;
        p->handle = acl->handle;
        deviceAddrCopy(&p->addr, &acl->addr);
        // Called directly instead of being posted, so that L2CAP has handled the indication before
        // this function returns.
        l2capDmAclOpenedHandler(p);
    }
    dmAclEngine(acl);
}

void dm_acl_hci_completed_packets(HciEvNumCompletedPkts *ev)
{
    DmL2capCompletedPacketsInd *p =
        static_cast<DmL2capCompletedPacketsInd *>(sched_zalloc(sizeof(DmL2capCompletedPacketsInd)));
    p->type = DM_L2CAP_COMPLETED_PACKETS_IND;
    p->count = ev->count;
    for (int i = 0; i < HCI_EV_NOCP_BLOCKS; i++) {
        p->blocks[i] = ev->blocks[i];
        // The blocks now belong to the indication; clearing the event's pointers keeps them from
        // having two owners.
        ev->blocks[i] = nullptr;
    }
    // With no L2CAP queue registered nobody can take the report, so it is released together with
    // the blocks it took over.
    if (dmL2capQueue == QUEUE_ID_NONE) {
        dmFreeUpPrim(p);
        return;
    }
    dmAclPostL2cap(p);
}

// ---- task 2 -------------------------------------------------------------------------

void dmAclTaskHandler(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    if (!sched_take_message(dmAclQueue, &cls, &prim))
        return;
    if (cls != CLASS_DM)
        sched_panic(PANIC_MYSTERY);
    switch (static_cast<PrimHeader *>(prim)->type) {
    case DM_HOST_NUM_COMPLETED_PACKETS_REQ:
        // dmSendHciCommand takes over the primitive, hence the return past the pfree at the end.
        dmSendHciCommand(prim);
        return;
    case DM_L2CAP_REGISTER_REQ:
        dmL2capQueue = static_cast<DmL2capRegisterReq *>(prim)->queue;
        // If the stack was ready before L2CAP registered, L2CAP is told now.
        if (dmStackReady())
            dmTellL2capReady();
        break;
    case DM_L2CAP_ACL_OPEN_REQ:
        l2cap_open(static_cast<DmL2capAclOpenReq *>(prim));
        break;
    case DM_L2CAP_ACL_CLOSE_REQ:
        l2cap_close(static_cast<DmL2capAclCloseReq *>(prim));
        break;
    default:
        dmFreeDownPrim(prim);
        return;
    }
    pfree(prim);
}

void dmAclTaskDeinit(void **)
{
    MsgClass cls = 0;
    void *prim = nullptr;
    // Requests still queued are released without being carried out or answered.
    while (sched_take_message(dmAclQueue, &cls, &prim))
        if (prim)
            dmFreeDownPrim(prim);
}
