// Ends of L2CAP connects, accepts and releases: the one answer each gets,
// the security registrations given up with the last slot, and the data
// that arrived before the channel was up.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// A set remotePsm marks the slot as outgoing. Clearing a slot resets remotePsm, so the direction
// must be read before cmL2caSlotFree.
bool outgoing(const l2CaConnection *s)
{
    return s->remotePsm != CM_L2CA_PSM_NONE;
}

// Another slot of the same PSM (and, for outgoing ones, device) in use.
bool psmShared(const CmData *cm, const l2CaConnection *slot)
{
    for (const l2CaConnection &c : cm->l2caVar.connectVar) {
        // A slot is skipped as unused only when it is idle and its cid is CM_L2CA_CID_FREE. A
        // waiting accept is idle but has another cid, so it still counts as a user of the PSM.
        if (&c == slot || c.psm != slot->psm || (c.cid == CM_L2CA_CID_FREE && c.state == idle_s))
            continue;
        // Outgoing registrations are kept per device and PSM, incoming ones per PSM alone. Two
        // outgoing slots on one PSM to devices A and B therefore do not share, while two incoming
        // ones do.
        if (outgoing(slot) ? (outgoing(&c) && deviceAddrEqual(&c.addr, &slot->addr)) : !outgoing(&c))
            return true;
    }
    return false;
}

// Must run while the slot still holds its PSM, address and direction, so callers do it before
// cmL2caSlotFree. The slot does not count itself as a sharer, which is why it need not be cleared
// first.
void securityForget(const CmData *cm, const l2CaConnection *slot)
{
    if (psmShared(cm, slot))
        return;
    if (outgoing(slot)) {
        dmSendSmUnregisterOutgoingReq(&slot->addr, 0, slot->psm);
        return;
    }
    sched_post_message(scQueue, SC_PRIM, scBuildDeregisterReq(0, slot->psm));
}

void connectCfmSend(const l2CaConnection *slot, PrimType type, uint8_t result)
{
    auto *c = (CmL2caConnectCfm *)sched_zalloc(sizeof(CmL2caConnectCfm));
    c->type = type;
    // Values up to CM_L2CA_CID_FREE are not passed on as a channel; the owner sees 0 instead.
    c->cid = slot->cid <= CM_L2CA_CID_FREE ? 0 : slot->cid;
    c->result = result;
    c->localPsm = slot->psm;
    c->mtu = cmL2caReportedMtu(slot);
    c->addr = slot->addr;
    sched_post_message(slot->owner, CM_PRIM, c);
}

} // namespace

void cmL2caConnectSend(CmData *cm, l2CaConnection *slot)
{
    // With this state set, a disconnect or time-out for the slot is handled as a failed connect
    // and ends in cmL2caConnectEnd.
    slot->state = l2capConnect_s;
    cm->l2caVar.connectState = CM_L2CA_CONNECT;
    l2caSendConnectReq(&slot->addr, slot->psm, slot->remotePsm);
}

// Can take two passes. A failed outgoing connect to a device with other channels only stores its
// result and asks for the policy write; the stored result then lets the next call past that check
// to send the confirm. The service lock stays held in between.
void cmL2caConnectEnd(CmData *cm, l2CaConnection *slot, uint8_t result)
{
    bool out = outgoing(slot);
    // A failed channel of a device with other channels leaves the link
    // policy as those need it; the end follows that write.
    if (out && result != 0 && slot->storedResult == 0 && cmL2caConnectedOthers(cm, &slot->addr, slot) > 0) {
        slot->storedResult = result;
        slot->state = l2capConnect_s;
        cmWriteLinkPolicyReqSend(&slot->addr, CM_KIND_L2CA);
        return;
    }
    // Goes out before the slot is touched further: freeing it would clear the owner, PSM and
    // address the confirm is built from.
    connectCfmSend(slot, out ? CM_L2CA_CONNECT_CFM : CM_L2CA_CONNECT_ABLE_CFM, result);
    // An accept that has no peer yet has a zero address, and so no device to cache a clock offset
    // for.
    if (!deviceAddrIsZero(&slot->addr))
        cmDmClockOffsetCacheReqSend(&slot->addr);
    if (out) {
        cm->l2caVar.connectState = CM_L2CA_IDLE;
        cm->l2caVar.cancel = 0;
        cmRepairReset(cm);
    }
    if (result != 0) {
        securityForget(cm, slot);
        cmL2caSlotFree(cm, slot);
    } else {
        // A channel the peer already closed stays until its saved
        // indication is replayed.
        if (slot->state != l2capSaveDisconnect_s)
            slot->state = l2capConnected_s;
        slot->storedResult = 0;
        if (cm->l2caVar.connectPtr == slot)
            cm->l2caVar.connectPtr = nullptr;
        // The confirm is already posted, so the owner hears of the channel before it gets the
        // channel's data.
        cmL2caEarlyDataDeliver(cm);
    }
    cmServiceLockRelease();
}

void cmL2caDisconnectIndSend(const l2CaConnection *slot, uint8_t result)
{
    auto *ind = (CmL2caDisconnectInd *)sched_zalloc(sizeof(CmL2caDisconnectInd));
    ind->type = CM_L2CA_DISCONNECT_IND;
    ind->cid = slot->cid;
    ind->result = result;
    sched_post_message(slot->owner, CM_PRIM, ind);
}

// Ends a release without a policy write and without giving up a lock; the caller releases the
// locks itself, as cmL2caModeAclLost does.
void cmL2caReleaseDropped(CmData *cm, l2CaConnection *slot, uint8_t result)
{
    cmL2caDisconnectIndSend(slot, result);
    securityForget(cm, slot);
    cmL2caSlotFree(cm, slot);
}

void cmL2caReleased(CmData *cm, l2CaConnection *slot, uint8_t result)
{
    // The first pass parks the result and waits for the policy write. l2capReleaseFinal_s makes
    // the second pass skip this block and finish.
    if (slot->state != l2capReleaseFinal_s && cmL2caConnectedOthers(cm, &slot->addr, slot) > 0) {
        slot->state = l2capReleaseFinal_s;
        slot->storedResult = result;
        cm->l2caVar.connectPtr = slot;
        cmWriteLinkPolicyReqSend(&slot->addr, CM_KIND_L2CA);
        return;
    }
    // Copied because cmL2caSlotFree zeroes the slot's address, which the flush update still needs.
    BdAddr addr = slot->addr;
    cmL2caDisconnectIndSend(slot, result);
    securityForget(cm, slot);
    cmL2caSlotFree(cm, slot);
    if (result == CM_L2CA_RESULT_RELEASED_OWN)
        cmL2caFlushUpdate(cm, &addr);
    cmServiceLockRelease();
}

// The queue is shared by all channels and is emptied in one go; data whose cid has no slot any
// more is freed.
void cmL2caEarlyDataDeliver(CmData *cm)
{
    MsgClass cls;
    void *payload;
    while (msgSaveQueueTake(&cm->l2caVar.cmEarlyDataQueue, &cls, &payload)) {
        auto *ind = static_cast<L2caDataReadInd *>(payload);
        const l2CaConnection *slot = cmL2caSlotByCid(cm, ind->cid);
        if (!slot) {
            cmFreeMessage(cls, payload);
            continue;
        }
        cmL2caDataIndSend(slot->owner, ind);
        // cmL2caDataIndSend has taken the data buffer, so only the indication itself is left to
        // free.
        pfree(ind);
    }
    cm->l2caVar.earlyLength = 0;
}

void cmL2caDataIndSend(QueueId owner, L2caDataReadInd *ind)
{
    auto *up = (CmL2caDataInd *)sched_zalloc(sizeof(CmL2caDataInd));
    up->type = CM_L2CA_DATA_IND;
    up->cid = ind->cid;
    up->length = ind->length;
    up->data = static_cast<uint8_t *>(ind->data);
    // The owner's message holds the buffer now; clearing the pointer keeps it from being freed
    // along with the indication.
    ind->data = nullptr;
    sched_post_message(owner, CM_PRIM, up);
}
