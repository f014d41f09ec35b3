// What RFCOMM reports about established connections: received frames,
// write confirms, the multiplexer's aggregate flow control, modem status
// and the peer's port negotiation.
#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_io.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// These are the states in which frames and modem status are stored for cmRfcDataConnected to
// deliver.
bool settingUp(const theLogicalLink *slot)
{
    return slot->state == rfcConnect_s || slot->state == rfcConnectAccept_s || slot->state == rfcConnectAcceptFinal_s;
}

// Flow control of the whole multiplexer reaches every connection on it.
template <typename Fn> void eachOnMux(CmData *cm, uint8_t mux, Fn fn)
{
    // Neither marker names a multiplexer, so an event carrying one must not match slots whose
    // linkId holds the same value.
    if (mux == CM_RFC_LINK_NONE || mux == CM_RFC_LINK_WAITING)
        return;
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.linkId == mux && l.serverChannel != CM_RFC_CHANNEL_NONE)
            fn(l);
}

// True when the message was kept (in the ring or passed up).
bool dataReadInd(CmData *cm, RfcDataReadInd *ind)
{
    theLogicalLink *slot = cmRfcSlotByLink(cm, ind->mux, ind->channel);
    if (!slot)
        return false;
    CmRfcFlow &f = slot->flow;
    if (slot->creditFlow) {
        // Credits count even when the frame has no payload, and are added before the held writes
        // are tried. With peerCredits 0, five writes held and 3 credits arriving, three go out and
        // two stay.
        slot->peerCredits += ind->credits;
        cmRfcWriteHeld(slot, ~0u);
    } else if (f.ringCount >= CM_RFC_RING_STOP && !f.ownFlowOff) {
        // The count covers frames already waiting, before this one is stored. cmDataResHandler
        // lifts the stop once the ring is empty.
        rfcRouteFcoffReq(slot->linkId);
    }
    if (!ind->length || !ind->data)
        return false;
    // cmDataResHandler clears indOutstanding only on finding the ring empty, so a frame passed
    // straight up after that overtakes none.
    if (slot->state == rfcConnected_s && !f.indOutstanding) {
        cmRfcDataIndSend(slot, ind);
        return true;
    }
    if (slot->state == rfcConnected_s || settingUp(slot)) {
        if (cmRfcRingPut(slot, ind))
            return true;
        DLOGD("%s link(%u) channel(%u): %u frames wait, frame dropped\n", "cmRfcDataReadInd", slot->linkId,
              slot->serverChannel, (unsigned)CM_RFC_RING_SIZE);
    }
    return false;
}

// Without credits, a confirm that finds writes held releases the next one instead of reaching the
// owner. With one write under way and two held, and the peer's flow on, the first two confirms
// each release a write and the third becomes CM_DATA_CFM.
void dataWriteCfm(CmData *cm, const RfcDataWriteCfm *cfm)
{
    theLogicalLink *slot = cmRfcSlotByLink(cm, cfm->mux, cfm->channel);
    if (!slot)
        return;
    if (slot->creditFlow || slot->flow.heldCount == 0)
        cmRfcDataCfmSend(slot);
    else
        // The held write's own confirm answers the owner.
        cmRfcWriteHeld(slot, 1);
}

// True when the message was kept as the held control indication.
bool controlInd(CmData *cm, RfcControlInd *ind)
{
    theLogicalLink *slot = cmRfcSlotByLink(cm, ind->mux, ind->channel);
    if (!slot)
        return false;
    if (settingUp(slot)) {
        // Only the newest status survives setup; the one it replaces is freed here because nothing
        // else points to it.
        if (slot->flow.heldControl)
            rfcFreePrim(slot->flow.heldControl);
        slot->flow.heldControl = ind;
        return true;
    }
    cmRfcControlIndSend(slot, ind->signals, ind->breakValue);
    return false;
}

void portnegInd(CmData *cm, const RfcPortnegInd *ind)
{
    theLogicalLink *slot = cmRfcSlotByLink(cm, ind->mux, ind->channel);
    if (!slot) {
        // With no slot there is no owner to ask, so the peer's own parameters go back unchanged.
        // Otherwise the answer comes later through cmPortnegResHandler.
        rfcRoutePortnegRes(ind->mux, ind->channel, &ind->port);
        return;
    }
    auto *up = static_cast<CmPortnegInd *>(sched_zalloc(sizeof(CmPortnegInd)));
    up->type = CM_PORTNEG_IND;
    up->serverChannel = slot->serverChannel;
    up->linkId = slot->linkId;
    up->portParams = ind->port;
    up->request = (uint8_t)ind->query;
    sched_post_message(slot->owner, CM_PRIM, up);
}

} // namespace

// Settles who owns the message: a handler that returns true has stored it or passed it on, and the
// others leave it to be freed here. Types not handled stay in recvMsgP for the caller.
void cmRfcDataEventDispatch(CmData *cm)
{
    void *prim = cm->recvMsgP;
    if (!prim)
        return;
    bool kept = false;
    switch (*static_cast<const PrimType *>(prim)) {
    case RFC_FCON_IND:
        eachOnMux(cm, static_cast<RfcFlowInd *>(prim)->mux, [](theLogicalLink &l) {
            // Cleared first, because cmRfcWriteHeld tests this flag on slots without credits and
            // would write nothing.
            l.flow.peerFlowOff = 0;
            cmRfcWriteHeld(&l, ~0u);
        });
        break;
    case RFC_FCOFF_IND:
        eachOnMux(cm, static_cast<RfcFlowInd *>(prim)->mux, [](theLogicalLink &l) { l.flow.peerFlowOff = 1; });
        break;
    case RFC_FCON_CFM:
        // ownFlowOff follows the confirms, not the requests, so it shows what RFCOMM has carried
        // out.
        eachOnMux(cm, static_cast<RfcFlowInd *>(prim)->mux, [](theLogicalLink &l) { l.flow.ownFlowOff = 0; });
        break;
    case RFC_FCOFF_CFM:
        eachOnMux(cm, static_cast<RfcFlowInd *>(prim)->mux, [](theLogicalLink &l) { l.flow.ownFlowOff = 1; });
        break;
    case RFC_DATAREAD_IND:
        kept = dataReadInd(cm, static_cast<RfcDataReadInd *>(prim));
        break;
    case RFC_DATAWRITE_CFM:
        dataWriteCfm(cm, static_cast<RfcDataWriteCfm *>(prim));
        break;
    case RFC_CONTROL_IND:
        kept = controlInd(cm, static_cast<RfcControlInd *>(prim));
        break;
    case RFC_PORTNEG_IND:
        portnegInd(cm, static_cast<RfcPortnegInd *>(prim));
        break;
    default:
        return; // not the data side's: the caller frees it
    }
    if (!kept)
        rfcFreePrim(prim);
    // Cleared for kept and freed messages alike, or cmRfcEventDispatch would free the message
    // again.
    cm->recvMsgP = nullptr;
}
