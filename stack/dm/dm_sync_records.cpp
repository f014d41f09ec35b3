// Synchronous records and registrations: creation with the one-link limit,
// lookups, references, the init/reset and deinit sweeps, and the two ways
// out of this side (primitives to a record's owner, the audio indication to
// the hands-free application).
#include "apps/hfp_app.h"
#include "core/dovra_log.h"
#include "drivers/scheduler/sched.h"
#include "stack/dm/dm_sync_internal.h"

namespace {

// Keeps the synchronous records on the linked list dmSyncList, new ones at the head, and frees a
// record when its last reference goes. A record holding DM_HANDLE_NONE is still being set up; its
// address identifies it until a handle is known. dmSyncInit sets the limit that dmSyncNew checks.
// Reset tells the owners and leaves registrations in place, while deinit posts nothing and frees
// the registrations too.
unsigned record_count()
{
    unsigned n = 0;
    for (const DmSyncRecord *s = dmSyncList; s; s = s->next)
        n++;
    return n;
}

void free_record(DmSyncRecord *sync)
{
    // A pending timer is cancelled first so that it cannot outlive the record.
    if (sync->timer != TIMER_ID_NONE)
        sched_cancel_timer(sync->timer, nullptr, nullptr);
    pfree(sync);
}

} // namespace

void dmSyncInit()
{
    dmSyncMax = DM_SYNC_MAX_CONNECTIONS;
}

DmSyncRecord *dmSyncFindByHandle(uint16_t handle)
{
    // Records still being set up carry this same value, so without the guard the first of them
    // would be returned as a match.
    if (handle == DM_HANDLE_NONE)
        return nullptr;
    for (DmSyncRecord *s = dmSyncList; s; s = s->next)
        if (s->handle == handle)
            return s;
    return nullptr;
}

DmSyncRecord *dmSyncFindSettingUp(const BdAddr *addr)
{
    // A record whose link is up is passed over even when its address matches, so it does not stand
    // in the way of a new attempt.
    for (DmSyncRecord *s = dmSyncList; s; s = s->next)
        if (s->handle == DM_HANDLE_NONE && deviceAddrEqual(&s->addr, addr))
            return s;
    return nullptr;
}

DmSyncRecord *dmSyncNew(const BdAddr *addr, uint8_t incoming)
{
    uint16_t aclHandle = dmAclHandleOfAddr(addr);
    if (aclHandle == DM_HANDLE_NONE) {
        DLOGE("%s error: acl_handle == HCI_HANDLE_INVALID\n", __func__);
        return nullptr;
    }
    DmSyncRecord *s = dmSyncFindSettingUp(addr);
    if (s) {
        if (!s->rejected) {
            DLOGE("%s error: FALSE == p_new_sync->rejected\n", __func__);
            return nullptr;
        }
        // The rejected attempt keeps its reference and the new one adds its own: a count of 1
        // becomes 2, and the next dmSyncDrop leaves the record alive at 1.
        s->references++;
        s->incoming = incoming;
        s->rejected = 0;
        return s;
    }
    unsigned n = record_count();
    // Records still being set up count as well; with a limit of 1, a single record for another
    // address is enough to refuse.
    if (n >= dmSyncMax) {
        DLOGE("%s error: dm_sync_num_connections(%d) >= max_sync_connections(%d)\n", __func__, (int)n, (int)dmSyncMax);
        return nullptr;
    }
    s = static_cast<DmSyncRecord *>(sched_zalloc(sizeof(DmSyncRecord)));
    s->handle = DM_HANDLE_NONE;
    s->aclHandle = aclHandle;
    deviceAddrCopy(&s->addr, addr);
    s->incoming = incoming;
    s->references = 1;
    s->reason = DM_SYNC_REASON_DEFAULT;
    s->user = QUEUE_ID_NONE;
    s->next = dmSyncList;
    dmSyncList = s;
    return s;
}

void dmSyncDrop(DmSyncRecord *sync)
{
    // From 2 the count falls to 1 and the record stays; at 1 it is unlinked and freed, and the
    // caller's pointer is dead.
    if (sync->references > 1) {
        sync->references--;
        return;
    }
    // Walking the link pointers lets the head be removed in the same way as a later record.
    for (DmSyncRecord **pp = &dmSyncList; *pp; pp = &(*pp)->next) {
        if (*pp == sync) {
            *pp = sync->next;
            break;
        }
    }
    free_record(sync);
}

DmSyncRegistration *dmSyncFindRegistration(uint16_t user, uint32_t context)
{
    for (DmSyncRegistration *r = dmSyncRegistrations; r; r = r->next)
        if (r->user == user && r->context == context)
            return r;
    return nullptr;
}

void dmSyncSendOwner(const DmSyncRecord *sync, void *prim)
{
    // The primitive is given up on both paths, freed here or posted, so the caller must not use it
    // afterwards.
    if (sync->user == QUEUE_ID_NONE) {
        pfree(prim);
        return;
    }
    // Every upstream synchronous primitive has {type, user, context} first.
    DmSyncRegisterCfm *head = static_cast<DmSyncRegisterCfm *>(prim);
    head->user = sync->user;
    head->context = sync->context;
    sched_post_message(sync->user, CLASS_DM, prim);
}

void dmSyncAudioInd(uint8_t on, uint16_t handle, uint8_t linkType)
{
    if (hfpAppQueue == QUEUE_ID_NONE)
        return;
    HF_AUDIO_EXT_IND_T *m = static_cast<HF_AUDIO_EXT_IND_T *>(sched_zalloc(sizeof(HF_AUDIO_EXT_IND_T)));
    m->type = HF_AUDIO_EXT_IND;
    m->audio = on;
    // For "off" the caller's handle and link type are ignored and replaced by DM_HANDLE_NONE and
    // 0.
    m->scoHandle = on ? handle : (uint16_t)DM_HANDLE_NONE;
    m->connIndex = 0;
    m->linkType = on ? linkType : 0;
    m->reserved = 0;
    sched_post_message(hfpAppQueue, HF_PRIM, m);
}

void dmSyncReset()
{
    while (dmSyncList) {
        DmSyncRecord *s = dmSyncList;
        // Unlinked before its owner is told and whatever its reference count, so the loop ends
        // with an empty list.
        dmSyncList = s->next;
        if (s->user != QUEUE_ID_NONE) {
            DmSyncDisconnectInd *p =
                primNew<DmSyncDisconnectInd>(DM_SYNC_DISCONNECT_IND);
            // This is DM_HANDLE_NONE when the link was still being set up; the address then tells
            // the owner which attempt ended.
            p->handle = s->handle;
            p->reason = DM_STATUS_HOST_TIMEOUT;
            deviceAddrCopy(&p->addr, &s->addr);
            dmSyncSendOwner(s, p);
        }
        free_record(s);
    }
}

void dmSyncDeinit()
{
    while (dmSyncList) {
        DmSyncRecord *s = dmSyncList;
        dmSyncList = s->next;
        free_record(s);
    }
    while (dmSyncRegistrations) {
        DmSyncRegistration *r = dmSyncRegistrations;
        dmSyncRegistrations = r->next;
        pfree(r);
    }
}
