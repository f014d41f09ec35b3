// The L2CAP slot table: finding and freeing slots, and the flush timeout of
// a device taken from its channels.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_settings.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// Puts a slot back to its empty values and frees the two buffers it owns, flow and peerOpts. Both
// pointers must be valid or null on entry.
void clearSlot(CmData *cm, l2CaConnection *s)
{
    s->state = idle_s;
    s->cid = CM_L2CA_CID_FREE;
    s->psm = CM_L2CA_PSM_NONE;
    s->remotePsm = CM_L2CA_PSM_NONE;
    deviceAddrZero(&s->addr);
    s->owner = QUEUE_ID_NONE;
    s->sco.handle = CM_SCO_HANDLE_NONE;
    s->authorised = 0;
    pfree(s->flow);
    s->flow = nullptr;
    pfree(s->peerOpts);
    s->peerOpts = nullptr;
    s->peerOptsLength = 0;
    s->outMtu = 0;
    s->mtu = 0;
    // The largest value, so an unset slot can never lower the minimum in cmL2caFlushUpdate.
    s->flush = 0xFFFF;
    s->classBits = 0;
    s->linkMode = 0;
    for (uint32_t &w : s->linkPolicy)
        w = 0;
    s->linkPolicyValue = 0xFF00;
    s->storedResult = 0;
    s->security = 0;
    s->serviceUuid = 0;
    // The next channel in the slot starts without the last one's mode wishes and sets.
    cmLinkLowPowerInit(&s->lp, cm->dmVar.lowPowerParams);
}

// Throws away the early data of all channels, since the queue is not split by slot.
void earlyDrain(CmData *cm)
{
    MsgClass cls;
    void *payload;
    while (msgSaveQueueTake(&cm->l2caVar.cmEarlyDataQueue, &cls, &payload))
        cmFreeMessage(cls, payload);
    cm->l2caVar.earlyLength = 0;
}

} // namespace

void cmL2caInit(CmData *cm)
{
    for (l2CaConnection &s : cm->l2caVar.connectVar) {
        // clearSlot frees both pointers, so they must be null before it first runs on a slot.
        s.flow = nullptr;
        s.peerOpts = nullptr;
        clearSlot(cm, &s);
    }
    cm->l2caVar.connectState = CM_L2CA_IDLE;
    cm->l2caVar.connectPtr = nullptr;
    cm->l2caVar.requester = QUEUE_ID_NONE;
    cm->l2caVar.connectionlessQueue = QUEUE_ID_NONE;
}

void cmL2caDeinit(CmData *cm)
{
    for (l2CaConnection &s : cm->l2caVar.connectVar)
        clearSlot(cm, &s);
    earlyDrain(cm);
}

l2CaConnection *cmL2caSlotByCid(CmData *cm, uint16_t cid)
{
    // Several slots can hold either of these two values at once, so a search for them would return
    // an arbitrary slot.
    if (cid == CM_L2CA_CID_FREE || cid == CM_L2CA_CID_WAITING)
        return nullptr;
    for (l2CaConnection &s : cm->l2caVar.connectVar)
        if (s.cid == cid)
            return &s;
    return nullptr;
}

l2CaConnection *cmL2caFreeSlot(CmData *cm)
{
    // Both tests are needed: a waiting accept is idle but not free, and a connect without a cid
    // yet is no longer idle. The slot is not reserved here, so a second call returns the same one
    // until the caller changes it.
    for (l2CaConnection &s : cm->l2caVar.connectVar)
        if (s.cid == CM_L2CA_CID_FREE && s.state == idle_s)
            return &s;
    return nullptr;
}

// Anything still needed from the slot, such as its address or owner, has to be read before this
// call.
void cmL2caSlotFree(CmData *cm, l2CaConnection *slot)
{
    if (cm->l2caVar.connectPtr == slot)
        cm->l2caVar.connectPtr = nullptr;
    clearSlot(cm, slot);
    // The early data belongs to channels that were coming up; whatever is
    // left when a slot goes is dropped with it.
    earlyDrain(cm);
}

// Counts the connected RFCOMM links, L2CAP channels and BNEP links of the device. Only an L2CAP
// slot can be left out, so a device with one RFCOMM link and the excepted channel gives 1.
int cmL2caConnectedOthers(const CmData *cm, const BdAddr *addr, const l2CaConnection *except)
{
    int n = 0;
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        n += l.state == rfcConnected_s && deviceAddrEqual(&l.addr, addr);
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        n += &c != except && c.state == l2capConnected_s && deviceAddrEqual(&c.addr, addr);
    for (const bnepConnection &b : cm->bnepVar.connectVar)
        n += b.state == bnepConnected_s && deviceAddrEqual(&b.addr, addr);
    return n;
}

uint16_t cmL2caFlushSlots(uint16_t ms)
{
    // 0xFFFF means no flush timeout and becomes 0. Other values turn into slots of 625
    // microseconds: 20 ms gives 32, while 2000 ms would give 3200 and is cut to 2047.
    if (ms == 0xFFFF)
        return 0;
    // Wide enough for every 16-bit value; the controller takes at most 0x07FF.
    uint32_t slots = (uint32_t)ms * 1000u / 625u;
    return slots > 0x07FFu ? 0x07FFu : (uint16_t)slots;
}

uint16_t cmL2caReportedMtu(const l2CaConnection *slot)
{
    // An outMtu of 0 means that none has been set for the channel, so the default is reported.
    return slot->outMtu ? slot->outMtu : L2CA_DEFAULT_MTU;
}

// The ACL has one flush timeout, so the smallest among the device's channels counts. With channels
// at 100 and 40 ms, 40 is used and sent as 64 slots; once that channel is gone, 100 follows as
// 160.
void cmL2caFlushUpdate(CmData *cm, const BdAddr *addr)
{
    uint16_t smallest = 0xFFFF;
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (c.cid != CM_L2CA_CID_FREE && deviceAddrEqual(&c.addr, addr) && c.flush < smallest)
            smallest = c.flush;
    CmAclRecord *rec = nullptr;
    if (cmAclRecordFind(&cm->dmSide, addr, &rec) == CM_ACL_NONE || !rec)
        return;
    // The record's 16-bit value keeps the flush timeout last written for the ACL.
    if (rec->handle == smallest || cm->version <= 3)
        return;
    // Noted before the request is posted, in milliseconds and not slots, so that another call with
    // the same minimum sends nothing.
    rec->handle = smallest;
    auto *req = (CmWriteAutoFlushTimeoutReq *)sched_zalloc(sizeof(CmWriteAutoFlushTimeoutReq));
    req->type = CM_WRITE_AUTO_FLUSH_TIMEOUT_REQ;
    req->addr = *addr;
    req->timeout = cmL2caFlushSlots(smallest);
    sched_post_message(cmQueue, CM_PRIM, req);
}
