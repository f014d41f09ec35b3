// L2CAP channels going down: the own release, the peer's disconnect, the
// confirms of disconnects the CM sent, time-outs and the loss of the ACL.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"

#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// An accepted channel that did not come up: the slot waits again.
void backToWaiting(l2CaConnection *s)
{
    s->state = idle_s;
    // Together with idle_s this cid keeps the slot reserved: cmL2caFreeSlot passes over it and
    // cmL2caSlotByCid does not find it. PSM and owner stay as they are, ready for the next peer.
    s->cid = CM_L2CA_CID_WAITING;
    deviceAddrZero(&s->addr);
    s->outMtu = 0;
    s->authorised = 0;
    pfree(s->peerOpts);
    s->peerOpts = nullptr;
    s->peerOptsLength = 0;
}

// A cancel explains the failure by itself, so it wins over the attempt-failed result and is not
// logged. The place and line serve the log only.
uint8_t failedConnectResult(const CmData *cm, const char *where, int line)
{
    if (cm->l2caVar.cancel)
        return CM_L2CA_RESULT_CANCELLED;
    DLOGE("%s #%d CONNECT_ATTEMPT_FAILED\n", where, line);
    return CM_L2CA_RESULT_ATTEMPT_FAILED;
}

// A connected channel the peer or the link took away.
void connectedGone(CmData *cm, l2CaConnection *s, uint8_t result)
{
    // Saved before the slot is freed, which zeroes the address. The flush update comes last so
    // that the channel that went no longer counts in the device's smallest timeout.
    BdAddr addr = s->addr;
    s->state = idle_s;
    cmL2caDisconnectIndSend(s, result);
    cmL2caSlotFree(cm, s);
    cmL2caFlushUpdate(cm, &addr);
}

} // namespace

// Only starts the release: the slot is marked, made the current one, and a mode change is asked
// for. The disconnect itself is not sent here, and the service lock stays held until the release
// has ended.
void cmL2caReleaseReqHandler(CmData *cm)
{
    const auto *r = msg<CmL2caChannelReq>(cm);
    l2CaConnection *s = cmL2caSlotByCid(cm, r->cid);
    // An unknown cid gets no answer at all, a channel in another state gets
    // CM_L2CA_RESULT_NOT_CONNECTED; both give the lock back at once.
    if (!s || s->state != l2capConnected_s) {
        // The request names no requester: only a channel's owner can be told.
        if (s)
            cmL2caDisconnectIndSend(s, CM_L2CA_RESULT_NOT_CONNECTED);
        cmServiceLockRelease();
        return;
    }
    // Set before the mode change is requested, so that a disconnect from the peer in the meantime
    // is seen as crossing this release.
    s->state = l2capReleaseInit_s;
    cm->l2caVar.connectPtr = s;
    // The link is named by its index in connectVar: the slot at &connectVar[2] is sent as 2.
    cmDmModeChangeReqSend(CM_KIND_L2CA, (uint8_t)(s - cm->l2caVar.connectVar), 0);
}

// Handles the peer's disconnect by the slot's state. Paths that break out of the switch reach the
// response at the end; the two that save the indication return early and leave the response to the
// replay.
void cmL2caDisconnectIndHandler(CmData *cm)
{
    const auto *ind = msg<L2caDisconnectInd>(cm);
    l2CaConnection *s = cmL2caSlotByCid(cm, ind->cid);
    if (!s) {
        // The peer waits for a response even when the channel has no slot here.
        l2caSendDisconnectRes(ind->identifier, ind->cid);
        return;
    }
    switch (s->state) {
    case l2capConnect_s:
        cmL2caConnectEnd(cm, s, failedConnectResult(cm, "cmL2caDisconnectIndHandler", 267));
        break;
    case l2capConnectAccept_s:
        // The owner is told nothing, since it was never told of this channel; its slot simply
        // waits for the next connect.
        backToWaiting(s);
        cm->l2caVar.connectPtr = nullptr;
        cmServiceLockRelease();
        break;
    case l2capConnectAcceptFinal_s:
        // The accept is finishing under the lock: the indication waits and
        // is answered when it is replayed.
        s->state = l2capSaveDisconnect_s;
        msgSaveQueuePut(&cm->serviceSaveQueue, CLASS_L2CAP, cm->recvMsgP);
        // The save queue owns the message now. Left set, the pointer would make the dispatcher
        // free it.
        cm->recvMsgP = nullptr;
        return;
    case l2capSaveDisconnect_s:
        // Only a replayed indication may close the channel. A fresh one goes to the save queue,
        // because the accept has not finished yet.
        if (!cm->replaying) {
            // Still finishing: wait for the lock once more.
            msgSaveQueuePut(&cm->serviceSaveQueue, CLASS_L2CAP, cm->recvMsgP);
            cm->recvMsgP = nullptr;
            return;
        }
        connectedGone(cm, s, CM_L2CA_RESULT_RELEASED);
        // The replayed close also gives up the service lock, unlike the close of a connected
        // channel below.
        cmServiceLockRelease();
        break;
    case l2capReleaseInit_s:
        // The own release is still waiting for its mode change. The new state records that the
        // peer was first, so that cmL2caModeAclLost, for one, reports CM_L2CA_RESULT_RELEASED.
        s->state = l2capReleaseInitXover_s;
        break;
    case l2capRelease_s:
        // Both sides are disconnecting; the peer's indication ends the release without waiting for
        // the own confirm.
        cmL2caReleased(cm, s, CM_L2CA_RESULT_RELEASED);
        break;
    case l2capConnected_s:
        connectedGone(cm, s, CM_L2CA_RESULT_RELEASED);
        break;
    default:
        break;
    }
    // The indication is still valid even if the slot was freed above, as the dispatcher frees it
    // only after this handler returns.
    l2caSendDisconnectRes(ind->identifier, ind->cid);
}

// Looks only at the channel in progress. A confirm that comes late, for a channel that is no
// longer connectPtr, is ignored.
void cmL2caDisconnectCfmHandler(CmData *cm)
{
    const auto *c = msg<L2caDisconnectCfm>(cm);
    l2CaConnection *s = cm->l2caVar.connectPtr;
    if (!s || s->cid != c->cid)
        return;
    switch (s->state) {
    case l2capConnect_s:
        cmL2caConnectEnd(cm, s, failedConnectResult(cm, "cmL2caDisconnectCfmHandler", 176));
        return;
    case l2capConnectAccept_s: {
        // backToWaiting zeroes the address, which also takes the slot out of the flush calculation
        // that follows.
        BdAddr addr = s->addr;
        backToWaiting(s);
        cm->l2caVar.connectPtr = nullptr;
        cmL2caFlushUpdate(cm, &addr);
        cmServiceLockRelease();
        return;
    }
    case l2capRelease_s:
        // This result is the one for which cmL2caReleased works out the device's flush timeout
        // again.
        cmL2caReleased(cm, s, CM_L2CA_RESULT_RELEASED_OWN);
        return;
    default:
        return;
    }
}

// Does not end the channel itself. It sends a disconnect, and the confirm of that fails the
// connect or sets the accept waiting again. Time-outs in other states are ignored.
void cmL2caTimeoutIndHandler(CmData *cm)
{
    const auto *t = msg<L2caTimeoutInd>(cm);
    const l2CaConnection *s = cmL2caSlotByCid(cm, t->cid);
    if (s && (s->state == l2capConnect_s || s->state == l2capConnectAccept_s))
        l2caSendDisconnectReq(s->cid);
}

// Covers channels in l2capConnected_s only; slots in any other state are left alone. Freeing
// clears a slot in place, so the loop can go on over the table.
void cmL2caAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason)
{
    for (l2CaConnection &s : cm->l2caVar.connectVar) {
        if (s.state != l2capConnected_s || !deviceAddrEqual(&s.addr, addr))
            continue;
        uint8_t result = CM_L2CA_RESULT_RELEASED;
        // Reason 0x13 is reported as a plain release; any other reason is logged and reported as
        // 23.
        if (reason != 0x13) {
            DLOGE("%s #%d ABNORMAL_LINK_DISCONNECT\n", "cmDmAclCloseSuccessIndHandler", 320);
            result = 23;
        }
        connectedGone(cm, &s, result);
    }
}

// ---- data ---------------------------------------------------------------------------

void cmL2caDataReqHandler(CmData *cm)
{
    auto *r = msg<CmL2caDataReq>(cm);
    l2caSendDataWriteReq(r->cid, r->length, r->data);
    // The buffer has been handed to L2CAP, so the request must not free it as well.
    r->data = nullptr;
}

void cmL2caDataWriteCfmHandler(CmData *cm)
{
    const auto *c = msg<L2caDataWriteCfm>(cm);
    const l2CaConnection *s = cmL2caSlotByCid(cm, c->cid);
    // A write confirm that arrives once the channel has left l2capConnected_s is dropped, not
    // reported.
    if (!s || s->state != l2capConnected_s)
        return;
    auto *cfm = (CmL2caDataCfm *)sched_zalloc(sizeof(CmL2caDataCfm));
    cfm->type = CM_L2CA_DATA_CFM;
    cfm->cid = c->cid;
    cfm->result = c->result == 0 ? CM_L2CA_RESULT_SUCCESS : CM_L2CA_RESULT_WRITE_FAILED;
    sched_post_message(s->owner, CM_PRIM, cfm);
}

// Sorts received data three ways: connectionless data to its registered queue, data of a connected
// channel to the owner, and data of a channel still coming up to the early queue. What is not
// taken stays in recvMsgP and is freed by the dispatcher.
void cmL2caDataReadIndHandler(CmData *cm)
{
    auto *ind = msg<L2caDataReadInd>(cm);
    if (ind->dropped)
        return;
    // Connectionless data has no slot, so it must be picked out before the lookup by cid.
    if (ind->cid == 2 && ind->psm == 7) {
        if (cm->l2caVar.connectionlessQueue == QUEUE_ID_NONE)
            return;
        auto *up = (CmL2caConnectionlessDataInd *)sched_zalloc(sizeof(CmL2caConnectionlessDataInd));
        up->type = CM_L2CA_CONNECTIONLESS_DATA_IND;
        // The PSM fills the low 16 bits and the length the high 16: PSM 7 with 100 bytes gives
        // 0x00640007.
        up->psmAndLength = (uint32_t)ind->psm | (uint32_t)ind->length << 16;
        up->data = static_cast<uint8_t *>(ind->data);
        ind->data = nullptr;
        sched_post_message(cm->l2caVar.connectionlessQueue, CM_PRIM, up);
        return;
    }
    const l2CaConnection *s = cmL2caSlotByCid(cm, ind->cid);
    if (!s)
        return;
    switch (s->state) {
    case l2capConnected_s:
        cmL2caDataIndSend(s->owner, ind);
        return;
    case l2capConnect_s:
    case l2capConnectAccept_s:
    case l2capConnectAcceptFinal_s:
    // Data the peer sent around its early disconnect is kept too; cmL2caConnectEnd delivers it
    // while the slot waits for the saved indication.
    case l2capSaveDisconnect_s:
        // Kept until the channel is up; beyond the queue's size it is lost.
        if (cm->l2caVar.earlyLength >= CM_L2CA_EARLY_MAX)
            return;
        msgSaveQueuePut(&cm->l2caVar.cmEarlyDataQueue, CLASS_L2CAP, ind);
        // Counts messages, not bytes; cmL2caEarlyDataDeliver and the drain set it back to 0.
        cm->l2caVar.earlyLength++;
        cm->recvMsgP = nullptr;
        return;
    default:
        return;
    }
}

// ---- the class dispatcher ----------------------------------------------------------

void cmL2capEventDispatch(CmData *cm)
{
    switch (*static_cast<const PrimType *>(cm->recvMsgP)) {
    case L2CA_REGISTER_CFM: {
        const auto *c = msg<L2caRegisterCfm>(cm);
        auto *up = (CmL2caRegisterCfm *)sched_zalloc(sizeof(CmL2caRegisterCfm));
        up->type = CM_L2CA_REGISTER_CFM;
        up->psm = c->psm;
        sched_post_message(cm->l2caVar.requester, CM_PRIM, up);
        cmServiceLockRelease();
        break;
    }
    case L2CA_CONNECT_IND:
        cmL2caConnectIndHandler(cm);
        break;
    case L2CA_CONNECT_CFM:
        cmL2CaReconnect(cm);
        break;
    case L2CA_CONFIG_IND:
        cmL2caConfigIndHandler(cm);
        break;
    case L2CA_CONFIG_CFM:
        cmL2caConfigCfmHandler(cm);
        break;
    case L2CA_DATAWRITE_CFM:
        cmL2caDataWriteCfmHandler(cm);
        break;
    case L2CA_DATAREAD_IND:
        cmL2caDataReadIndHandler(cm);
        break;
    case L2CA_DISCONNECT_IND:
        cmL2caDisconnectIndHandler(cm);
        break;
    case L2CA_DISCONNECT_CFM:
        cmL2caDisconnectCfmHandler(cm);
        break;
    case L2CA_TIMEOUT_IND:
        cmL2caTimeoutIndHandler(cm);
        break;
    case L2CA_PSM_FLAG_CFM:
    case L2CA_PSM_FLAG_CLEAR_CFM: {
        const auto *c = msg<L2caPsmFlagCfm>(cm);
        // Both flag confirms share this branch, so the answer's type comes from the request saved
        // in flagType and not from the confirm.
        PrimType type = cm->l2caVar.flagType == CM_L2CA_CLEAR_CHANNEL_FLAG_REQ ? CM_L2CA_CLEAR_CHANNEL_FLAG_CFM
                                                                               : CM_L2CA_SET_CHANNEL_FLAG_CFM;
        cmResultCfmSend(cm->l2caVar.requester, type, c->result != 0 ? 4 : 0);
        cmServiceLockRelease();
        break;
    }
    default:
        break;
    }
    // A handler that keeps its message sets recvMsgP to null; everything else, unknown types
    // included, is freed here.
    if (cm->recvMsgP) {
        l2caFreeUpPrim(cm->recvMsgP);
        cm->recvMsgP = nullptr;
    }
}
