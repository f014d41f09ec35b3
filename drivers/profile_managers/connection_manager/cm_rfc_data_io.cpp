/*
 * Moves RFCOMM payload both ways for one slot and keeps what cannot move yet. Downward, a write
 * goes straight to RFCOMM or waits in the circular held queue until credits or the peer's flow
 * state let it go. Upward, a frame is wrapped for the owner or waits in the ring while
 * indOutstanding is set. Both queues live in the slot's CmRfcFlow, and pointers are handed over,
 * not copied, so each entry has one holder at a time.
 */
#include "drivers/profile_managers/connection_manager/cm_rfc_data_io.h"

#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "stack/rfcomm/rfc_lib.h"

void cmRfcFlowReset(CmRfcFlow *f)
{
    for (CmDataReq *&w : f->held)
        if (w) {
            // A held request still owns its data, so both are freed; cmRfcWriteDown never saw it.
            pfree(w->data);
            pfree(w);
            w = nullptr;
        }
    for (RfcDataReadInd *&e : f->ring)
        if (e) {
            rfcFreePrim(e);
            e = nullptr;
        }
    if (f->heldControl)
        rfcFreePrim(f->heldControl);
    *f = CmRfcFlow{};
}

void cmRfcWriteDown(theLogicalLink *slot, CmDataReq *req)
{
    uint16_t give = 0;
    if (slot->creditFlow) {
        // The caller must have checked that peerCredits is above zero. With peerCredits 3 and
        // creditsToGive 2, the write carries 2 credits and leaves 2 and 0.
        --slot->peerCredits;
        give = slot->creditsToGive;
        slot->creditsToGive = 0;
    }
    rfcRouteDataWriteReq(slot->linkId, slot->serverChannel, give, req->length, req->data);
    req->data = nullptr;
}

bool cmRfcHoldWrite(theLogicalLink *slot, CmDataReq *req)
{
    CmRfcFlow &f = slot->flow;
    if (f.heldCount == CM_RFC_HELD_WRITES)
        return false;
    // The free place lies heldCount behind the oldest, wrapping at the end: with heldFirst on the
    // last index and one write held, the new one lands at index 0.
    f.held[(f.heldFirst + f.heldCount) % CM_RFC_HELD_WRITES] = req;
    ++f.heldCount;
    return true;
}

void cmRfcWriteHeld(theLogicalLink *slot, unsigned limit)
{
    CmRfcFlow &f = slot->flow;
    while (limit-- && f.heldCount && (slot->creditFlow ? slot->peerCredits > 0 : !f.peerFlowOff)) {
        CmDataReq *req = f.held[f.heldFirst];
        // Emptied before the write, so cmRfcFlowReset cannot free this request a second time.
        f.held[f.heldFirst] = nullptr;
        f.heldFirst = (f.heldFirst + 1) % CM_RFC_HELD_WRITES;
        --f.heldCount;
        cmRfcWriteDown(slot, req);
        pfree(req);
    }
}

RfcDataReadInd *cmRfcRingTake(theLogicalLink *slot)
{
    CmRfcFlow &f = slot->flow;
    RfcDataReadInd *ind = f.ring[f.ringRead];
    if (!ind)
        return nullptr;
    f.ring[f.ringRead] = nullptr;
    f.ringRead = (f.ringRead + 1) % CM_RFC_RING_SIZE;
    --f.ringCount;
    return ind;
}

bool cmRfcRingPut(theLogicalLink *slot, RfcDataReadInd *ind)
{
    CmRfcFlow &f = slot->flow;
    // Entries are null when free, so an occupied write position means the ring is full.
    if (f.ring[f.ringWrite])
        return false;
    f.ring[f.ringWrite] = ind;
    f.ringWrite = (f.ringWrite + 1) % CM_RFC_RING_SIZE;
    ++f.ringCount;
    return true;
}

void cmRfcDataIndSend(theLogicalLink *slot, RfcDataReadInd *ind)
{
    auto *up = static_cast<CmDataInd *>(sched_zalloc(sizeof(CmDataInd)));
    up->type = CM_DATA_IND;
    up->linkId = slot->linkId;
    up->serverChannel = slot->serverChannel;
    up->length = ind->length;
    // The frame's buffer itself travels up, only wrapped.
    up->data = rfcBlockAround(static_cast<uint8_t *>(ind->data), ind->length);
    // Frees the message alone, since its buffer now belongs to the CM_DATA_IND.
    pfree(ind);
    slot->flow.indOutstanding = 1;
    sched_post_message(slot->owner, CM_PRIM, up);
}

void cmRfcDataCfmSend(const theLogicalLink *slot)
{
    auto *up = static_cast<CmDataCfm *>(sched_zalloc(sizeof(CmDataCfm)));
    up->type = CM_DATA_CFM;
    up->linkId = slot->linkId;
    up->serverChannel = slot->serverChannel;
    sched_post_message(slot->owner, CM_PRIM, up);
}

void cmRfcControlIndSend(const theLogicalLink *slot, uint8_t modemStatus, uint8_t breakValue)
{
    auto *up = static_cast<CmControlInd *>(sched_zalloc(sizeof(CmControlInd)));
    up->type = CM_CONTROL_IND;
    up->linkId = slot->linkId;
    up->serverChannel = slot->serverChannel;
    up->modemStatus = modemStatus;
    up->breakValue = breakValue;
    sched_post_message(slot->owner, CM_PRIM, up);
}
