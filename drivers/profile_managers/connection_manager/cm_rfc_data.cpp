// The owner's side of the RFCOMM data path: sending (CM_DATA_REQ), the
// acknowledgement of a received frame (CM_DATA_RES), modem status and the
// answer to a port negotiation, and what a connection does once it is up.
#include "drivers/profile_managers/connection_manager/cm_rfc_data.h"

#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_io.h"
#include "stack/rfcomm/rfc_lib.h"

void cmDataReqHandler(CmData *cm)
{
    auto *req = static_cast<CmDataReq *>(cm->recvMsgP);
    theLogicalLink *slot = cmRfcSlotByLink(cm, req->linkId, req->serverChannel);
    if (!slot || slot->state != rfcConnected_s) {
        pfree(req->data);
        req->data = nullptr;
        return;
    }
    CmRfcFlow &f = slot->flow;
    // A write may overtake none that waits: order is kept on the air.
    bool mayGo = f.heldCount == 0 && (slot->creditFlow ? slot->peerCredits > 0 : !f.peerFlowOff);
    if (mayGo) {
        cmRfcWriteDown(slot, req);
        return;
    }
    if (!cmRfcHoldWrite(slot, req)) {
        DLOGE("%s link(%u) channel(%u): %u writes wait already, data of %u bytes dropped\n", "cmDataReqHandler",
              req->linkId, req->serverChannel, (unsigned)CM_RFC_HELD_WRITES, req->length);
        pfree(req->data);
        req->data = nullptr;
        return;
    }
    cm->recvMsgP = nullptr;
}

void cmDataResHandler(CmData *cm)
{
    auto *res = static_cast<CmRfcLinkReq *>(cm->recvMsgP);
    theLogicalLink *slot = cmRfcSlotByLink(cm, res->linkId, res->serverChannel);
    if (!slot || slot->state != rfcConnected_s)
        return;
    CmRfcFlow &f = slot->flow;
    if (RfcDataReadInd *next = cmRfcRingTake(slot))
        cmRfcDataIndSend(slot, next);
    else
        f.indOutstanding = 0;
    if (slot->creditFlow) {
        if (++slot->creditsToGive >= CM_RFC_CREDIT_BATCH) {
            rfcRouteDataReadRes(slot->linkId, slot->serverChannel, slot->creditsToGive, 0, nullptr);
            slot->creditsToGive = 0;
        }
    } else if (f.ownFlowOff && f.ringCount == 0) {
        rfcRouteFconReq(slot->linkId);
    }
}

void cmControlReqHandler(CmData *cm)
{
    auto *req = static_cast<CmControlReq *>(cm->recvMsgP);
    if (cmRfcSlotByLink(cm, req->linkId, req->serverChannel))
        rfcRouteControlReq(req->linkId, req->serverChannel, req->modemStatus, req->breakValue);
}

void cmPortnegResHandler(CmData *cm)
{
    auto *res = static_cast<CmPortnegRes *>(cm->recvMsgP);
    // The request names the server channel first; RFCOMM wants the link first.
    uint8_t serverChannel = res->link[0];
    uint8_t linkId = res->link[1];
    if (cmRfcSlotByLink(cm, linkId, serverChannel))
        rfcRoutePortnegRes(linkId, serverChannel, &res->portParams);
}

void cmRfcDataConnected(CmData *, theLogicalLink *slot)
{
    CmRfcFlow &f = slot->flow;
    if (RfcControlInd *ctl = f.heldControl) {
        f.heldControl = nullptr;
        cmRfcControlIndSend(slot, ctl->signals, ctl->breakValue);
        rfcFreePrim(ctl);
    }
    if (!f.indOutstanding)
        if (RfcDataReadInd *next = cmRfcRingTake(slot))
            cmRfcDataIndSend(slot, next);
    if (slot->creditFlow && slot->creditsToGive) {
        rfcRouteDataReadRes(slot->linkId, slot->serverChannel, slot->creditsToGive, 0, nullptr);
        slot->creditsToGive = 0;
    }
}

void cmRfcDataSlotFree(CmData *, theLogicalLink *slot)
{
    cmRfcFlowReset(&slot->flow);
}
