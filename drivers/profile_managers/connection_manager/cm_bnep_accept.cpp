// Accepting BNEP connections: a slot set up to wait with BNEP listening,
// the scan enable brought up to date, and the withdrawal of a waiting slot.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"

// Accepting and cancelling share one path. Each puts a slot in a state naming the exchange and
// sends BNEP a connect request. cmBnepConnectCfmHandler turns a good confirm into a scan enable
// write, and cmWriteScanEnableBnepCompleteHandler then answers the requester by the slot's state.
// Both of those find the slot through connectPtr.
void cmBnepConnectAcceptReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmBnepConnectAcceptReq *>(cm->recvMsgP);
    uint8_t index = cmBnepFreeSlotFind(cm);
    if (index == CM_BNEP_NO_SLOT) {
        cmBnepConnectAcceptCfmSend(cm, CM_BNEP_RESULT_NO_SLOT);
        return;
    }
    cmBnepAcceptSlotSetUp(cm, index, req->classBits);
    BdAddr addr = cmBnepAddrUnpack(req->addr);
    cmBnepConnectReqSend(req->roleFlags, &addr);
}

void cmBnepCancelConnectAcceptReqHandler(CmData *cm)
{
    uint8_t index = cmBnepAcceptSlotFind(cm);
    if (index == CM_BNEP_NO_SLOT) {
        cmBnepCancelConnectAcceptCfmSend(cm->bnepVar.requester, CM_BNEP_RESULT_NOTHING_TO_CANCEL);
        cmServiceLockRelease();
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    cm->bnepVar.connectPtr = s;
    // This state makes BNEP's confirm count as the end of a cancel: cmBnepConnectCfmHandler then
    // clears the service class before it asks for the scan enable write.
    CM_STATE_SET(s->state, bnepCancelConnectAccept_s);
    cm->bnepVar.reqKind = CM_BNEP_REQ_LISTEN;
    BdAddr listen{};
    listen.nap = BNEP_LISTEN_WORD;
    cmBnepConnectReqSend(CM_BNEP_CANCEL_LISTEN_FLAGS, &listen);
}

void cmWriteScanEnableBnepCompleteHandler(CmData *cm, uint8_t status)
{
    bnepConnection *s = cm->bnepVar.connectPtr;
    // With no current slot the state reads as idle_s, which leads to the default case, so s is not
    // dereferenced when null.
    uint32_t state = s ? s->state : idle_s;
    cm->bnepVar.reqKind = CM_BNEP_REQ_NONE;
    switch (state) {
    case bnepCancelConnectAccept_s:
        cmBnepCancelConnectAcceptCfmSend(cm->bnepVar.requester, CM_BNEP_RESULT_SUCCESS);
        cmBnepSlotFree(cm, s);
        cmServiceLockRelease();
        break;
    case bnepConnectAcceptFinal_s:
        // A peer's link already occupies the slot, so it is kept, and the service lock is left to
        // that link's own link-policy step.
        cmBnepCancelConnectAcceptCfmSend(cm->bnepVar.requester, CM_BNEP_RESULT_SUCCESS);
        break;
    case bnepConnectAccept_s:
        if (status != 0) {
            DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmWriteScanEnableBnepCompleteHandler", 345);
            cmBnepSlotFree(cm, s);
            cmBnepConnectAcceptCfmSend(cm, CM_BNEP_RESULT_FAILED);
        } else {
            // The slot waits (link id 0) for the peer.
            CM_STATE_SET(s->state, idle_s);
            // Later confirms look up their slot here, so the pointer must not stay on a slot that
            // merely waits for a peer.
            cm->bnepVar.connectPtr = nullptr;
            cmBnepConnectAcceptCfmSend(cm, CM_BNEP_RESULT_SUCCESS);
        }
        break;
    default:
        cmServiceLockRelease();
        break;
    }
    // The write itself ran under the DM lock.
    cmDmLockRelease();
}
