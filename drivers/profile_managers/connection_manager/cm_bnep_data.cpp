// BNEP registration, frames both ways and the dispatch of BNEP's messages.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "stack/bnep/bnep_lib.h"

namespace {

// Ethernet addresses: six bytes in wire order here, three big-endian
// words in BNEP's primitives.
EtherAddr etherOf(const uint8_t b[6])
{
    EtherAddr e;
    // The first byte of each pair is the high one: 02 11 22 33 44 55 becomes 0x0211, 0x2233,
    // 0x4455.
    for (int i = 0; i < 3; i++)
        e.w[i] = (uint16_t)((b[2 * i] << 8) | b[2 * i + 1]);
    return e;
}

// The inverse of etherOf: word 0x0211 is written as byte 02, then 11.
void bytesOf(const EtherAddr &e, uint8_t b[6])
{
    for (int i = 0; i < 3; i++) {
        b[2 * i] = (uint8_t)(e.w[i] >> 8);
        b[2 * i + 1] = (uint8_t)e.w[i];
    }
}

// Shared by both data requests, which differ only in the BNEP primitive built. The payload pointer
// is handed on without copying the bytes here.
void dataDown(CmData *cm, bool multicast)
{
    auto *req = static_cast<CmBnepDataReq *>(cm->recvMsgP);
    EtherAddr dst = etherOf(req->dest);
    EtherAddr src = etherOf(req->src);
    uint8_t *data = req->data;
    // A request without a buffer goes down with length 0, whatever length it states.
    uint16_t length = data ? req->length : 0;
    req->data = nullptr; // passes to BNEP
    BnepDataReq *p = multicast ? bnepNewMulticastDataReq(req->connId, req->protocol, &dst, &src, length, data)
                               : bnepNewDataReq(req->connId, req->protocol, &dst, &src, length, data);
    sched_post_message(bnepQueue, CLASS_BNEP, p);
}

} // namespace

// The queue stored here is where data and disconnect indications are sent later. The service lock
// goes back at once, without waiting for an answer from BNEP.
void cmBnepRegisterReqHandler(CmData *cm)
{
    auto *req = static_cast<CmBnepRegisterReq *>(cm->recvMsgP);
    cm->bnepVar.requester = req->queueId;
    cmServiceUuidsIndSend(req->uuids, req->count);
    req->uuids = nullptr; // passes to the search manager
    EtherAddr local = bnepEtherFromBdAddr(&req->localAddr);
    // The role fills the high byte and the extension the low one: role 2 with extension 1 gives
    // 0x0201.
    uint16_t flags = (uint16_t)((req->role << 8) | req->extension);
    sched_post_message(bnepQueue, CLASS_BNEP, bnepNewRegisterReq(&local, flags, cmQueue));
    cmServiceLockRelease();
}

void cmBnepDataReqHandler(CmData *cm)
{
    dataDown(cm, false);
}

void cmBnepDataAltReqHandler(CmData *cm)
{
    dataDown(cm, true);
}

void cmBnepControlReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmBnepControlReq *>(cm->recvMsgP);
    sched_post_message(bnepQueue, CLASS_BNEP, bnepNewDisconnectReq(req->flags, req->connId));
}

// Flattens BNEP's block chain into one buffer that travels with the indication to the requester. A
// frame without payload is dropped and nothing is sent up.
void cmBnepDataIndHandler(CmData *cm)
{
    auto *ind = static_cast<BnepDataInd *>(cm->recvMsgP);
    uint16_t total = msgBlockChainLength(ind->data);
    if (total == 0) {
        msgBlockFreeChain(ind->data);
        // Cleared because the dispatcher still frees the primitive together with any chain it
        // points to, which would free these blocks twice.
        ind->data = nullptr;
        return;
    }
    auto *up = static_cast<CmBnepDataInd *>(sched_zalloc(sizeof(CmBnepDataInd)));
    up->type = CM_BNEP_DATA_IND;
    up->connId = ind->id;
    up->protocol = ind->protocol;
    bytesOf(ind->dst, up->dest);
    bytesOf(ind->src, up->src);
    up->length = total;
    up->data = static_cast<uint8_t *>(sched_alloc(total));
    msgBlockChainRead(&ind->data, up->data, total);
    msgBlockFreeChain(ind->data);
    ind->data = nullptr;
    sched_post_message(cm->bnepVar.requester, CM_PRIM, up);
}

// A handler that keeps the message must clear recvMsgP, as incomingConnectInd does when it queues
// a connection for later; otherwise the message is freed after the switch.
void cmBnepEventDispatch(CmData *cm)
{
    switch (*static_cast<const PrimType *>(cm->recvMsgP)) {
    case BNEP_CONNECT_CFM:
        cmBnepConnectCfmHandler(cm);
        break;
    case BNEP_CONNECT_IND:
        cmBnepConnectIndHandler(cm);
        break;
    case BNEP_DATA_IND:
        cmBnepDataIndHandler(cm);
        break;
    case BNEP_DISCONNECT_IND:
        cmBnepDisconnectIndHandler(cm);
        break;
    default:
        break;
    }
    // What is left is freed here with the chain it owns.
    if (cm->recvMsgP) {
        bnepFreePrim(cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}
