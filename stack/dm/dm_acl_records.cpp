// ACL records: creation and removal, the init/reset and deinit sweeps, and
// the reports the ACL side sends to the DM user and to L2CAP.
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_acl_internal.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_sm.h"

// Records live on one list headed by dmAclList, and each owns its timers, a held role switch and
// its power table. dmAclRemove lets the security manager finish with a record, unlinks it and then
// frees what it owns. Reset tells L2CAP about each link before removing it, while deinit frees
// everything without a report. The report functions build a new primitive per call and hand it
// upwards or to L2CAP's queue.
bool dmAclUsable(const DmAclRecord *acl)
{
    // An accepted link is connected in state before the controller gives
    // its handle: until then it cannot carry data and its users wait.
    return dmAclLow(acl) == DM_ACL_CONNECTED && acl->handle != DM_HANDLE_NONE &&
           !(acl->state & DM_ACL_WAIT_HOST_FEATURES) && acl->policyIndex != DM_ACL_POLICY_CLOSING;
}

// Returns null once seven records exist, so callers must test the result. It does not look for an
// existing record with the same address; that is left to the caller.
DmAclRecord *dmAclNewRecord(const BdAddr *addr)
{
    unsigned n = 0;
    for (const DmAclRecord *a = dmAclList; a; a = a->next)
        n++;
    if (n >= DM_ACL_MAX_RECORDS) {
        DLOGE("%s error: %u ACL records in use\n", __func__, n);
        return nullptr;
    }
    // Memory comes back zeroed, so only fields whose starting value must be given explicitly are
    // set below. The handle is one: 0 would look like an assigned handle to the lookups.
    DmAclRecord *acl = static_cast<DmAclRecord *>(sched_zalloc(sizeof(DmAclRecord)));
    acl->handle = DM_HANDLE_NONE;
    deviceAddrCopy(&acl->addr, addr);
    acl->state = DM_ACL_IDLE;
    acl->policyIndex = DM_ACL_POLICY_DEFAULT;
    acl->modeRetries = DM_ACL_MODE_RETRIES;
    // No key until one is accepted: a zero (combination key) here would let
    // authentication and access checks pass on a link that never paired.
    acl->keyType = DM_KEY_NONE;
    acl->pendingKeyType = DM_KEY_NONE;
    acl->mode = DM_MODE_ACTIVE;
    // New records go to the head, so lookups by address meet the newest one first.
    acl->next = dmAclList;
    dmAclList = acl;
    return acl;
}

// The timers carry a bare pointer to the record, so they must be cancelled before it is freed.
// Clearing the ids makes a second call harmless.
void dmAclCancelTimers(DmAclRecord *acl)
{
    if (acl->modeTimer != TIMER_ID_NONE)
        sched_cancel_timer(acl->modeTimer, nullptr, nullptr);
    if (acl->tableTimer != TIMER_ID_NONE)
        sched_cancel_timer(acl->tableTimer, nullptr, nullptr);
    acl->modeTimer = TIMER_ID_NONE;
    acl->tableTimer = TIMER_ID_NONE;
}

// Shared by removal and deinit. It leaves the record itself and its list link to the caller.
static void free_owned(DmAclRecord *acl)
{
    dmAclCancelTimers(acl);
    dmSmLinkFree(acl);
    if (acl->pendingRoleSwitch)
        dmFreeDownPrim(acl->pendingRoleSwitch);
    acl->pendingRoleSwitch = nullptr;
    if (acl->powerTable)
        pfree(acl->powerTable);
    acl->powerTable = nullptr;
}

void dmAclRemove(DmAclRecord *acl)
{
    // Runs while the record is still linked and whole, so the security manager can still find the
    // link while it answers its requests.
    dmSmLinkGone(acl);
    // Walking by pointer to the link lets the head and a middle record be unlinked the same way.
    for (DmAclRecord **pp = &dmAclList; *pp; pp = &(*pp)->next) {
        if (*pp == acl) {
            *pp = acl->next;
            break;
        }
    }
    free_owned(acl);
    pfree(acl);
}

void dmAclReset()
{
    while (dmAclList) {
        DmAclRecord *acl = dmAclList;
        // The handle is read from the record, so the report must come before the removal. Removal
        // unlinks the head, which is what ends this loop.
        dmAclSendL2capClosedInd(acl->handle, DM_REASON_LOCAL_HOST);
        dmAclRemove(acl);
    }
}

// Unlike dmAclReset, this does not call dmSmLinkGone or inform L2CAP. It also empties the
// link-parameter cache, which a reset keeps.
void dmAclDeinit()
{
    while (dmAclList) {
        DmAclRecord *acl = dmAclList;
        dmAclList = acl->next;
        free_owned(acl);
        pfree(acl);
    }
    while (dmParamCache) {
        DmParamCacheEntry *e = dmParamCache;
        dmParamCache = e->next;
        pfree(e);
    }
    dmDefaultLinkPolicy = 0;
}

// ---- reports -------------------------------------------------------------------------

void dmAclSendOpenedInd(const DmAclRecord *acl, uint8_t status)
{
    // The configuration flag changes only the primitive type; the contents are the same either
    // way. The closed report tests the same flag, so a user sees matching pairs.
    PrimType type = (dmConfigFlags & DM_CONFIG_ACL_CONNECTED_IND) ? DM_ACL_CONNECTED_IND : DM_ACL_OPENED_IND;
    DmAclOpenedInd *p = static_cast<DmAclOpenedInd *>(dmNewUp(type, sizeof(DmAclOpenedInd)));
    deviceAddrCopy(&p->addr, &acl->addr);
    p->incoming = (acl->flags & DM_ACL_F_INCOMING) ? 1 : 0;
    p->cod = acl->cod;
    p->status = status;
    dmSendUp(p);
}

// Takes an address instead of a record, so it can also be used when the record is already gone,
// provided the address was copied out first.
void dmAclSendClosedInd(const BdAddr *addr, uint8_t reason)
{
    PrimType type = (dmConfigFlags & DM_CONFIG_ACL_CONNECTED_IND) ? DM_ACL_DISCONNECTED_IND : DM_ACL_CLOSED_IND;
    DmAclClosedInd *p = static_cast<DmAclClosedInd *>(dmNewUp(type, sizeof(DmAclClosedInd)));
    deviceAddrCopy(&p->addr, addr);
    p->reason = reason;
    dmSendUp(p);
}

void dmAclSendOpenCfm(const BdAddr *addr, uint8_t success)
{
    DmAclOpenCfm *p = static_cast<DmAclOpenCfm *>(dmNewUp(DM_ACL_OPEN_CFM, sizeof(DmAclOpenCfm)));
    deviceAddrCopy(&p->addr, addr);
    p->success = success;
    dmSendUp(p);
}

void dmAclSendModeChangeInd(uint8_t status, const BdAddr *addr, uint8_t mode, uint16_t interval)
{
    DmModeChangeInd *p = static_cast<DmModeChangeInd *>(dmNewUp(DM_MODE_CHANGE_IND, sizeof(DmModeChangeInd)));
    p->status = status;
    deviceAddrCopy(&p->addr, addr);
    p->mode = mode;
    p->interval = interval;
    dmSendUp(p);
}

void dmAclSendRoleChangeInd(uint8_t status, const BdAddr *addr, uint8_t role)
{
    DmRoleChangeInd *p = static_cast<DmRoleChangeInd *>(dmNewUp(DM_ROLE_CHANGE_IND, sizeof(DmRoleChangeInd)));
    p->status = status;
    deviceAddrCopy(&p->addr, addr);
    p->role = role;
    dmSendUp(p);
}

// Takes ownership in both cases: without a registered queue the primitive is freed, so callers
// never free it or use it afterwards.
void dmAclPostL2cap(void *prim)
{
    if (dmL2capQueue == QUEUE_ID_NONE) {
        pfree(prim);
        return;
    }
    static_cast<PrimHeader *>(prim)->queueId = dmL2capQueue;
    sched_post_message(dmL2capQueue, CLASS_DM, prim);
}

// Built from zeroed memory with its type set by hand, as it goes to L2CAP's own queue and not
// through dmSendUp.
void dmAclSendL2capOpenCfm(uint8_t status, uint16_t handle, const BdAddr *addr, uint8_t encrypted)
{
    DmL2capAclOpenCfm *p = static_cast<DmL2capAclOpenCfm *>(sched_zalloc(sizeof(DmL2capAclOpenCfm)));
    p->type = DM_L2CAP_ACL_OPEN_CFM;
    p->status = status;
    p->handle = handle;
    deviceAddrCopy(&p->addr, addr);
    p->encrypted = encrypted;
    dmAclPostL2cap(p);
}

// The handle is the only thing that names the link here; no address is carried.
void dmAclSendL2capClosedInd(uint16_t handle, uint8_t reason)
{
    DmL2capAclClosedInd *p = static_cast<DmL2capAclClosedInd *>(sched_zalloc(sizeof(DmL2capAclClosedInd)));
    p->type = DM_L2CAP_ACL_CLOSED_IND;
    p->handle = handle;
    p->reason = reason;
    dmAclPostL2cap(p);
}

uint32_t dmAclNow100ms()
{
    uint32_t ms[2];
    dmTimeNow(ms);
    // The first word is the high half of a 64-bit millisecond count, so {1, 0} is 4294967296 ms
    // and gives 42949672. Dividing before cutting to 32 bits makes the result wrap only after
    // about 13 years.
    uint64_t t = ((uint64_t)ms[0] << 32) | ms[1];
    return (uint32_t)(t / 100);
}
