// Releasing BNEP links: the own disconnect (the ACL taken out of low-power
// mode first), the peer's disconnection, the loss of the ACL, and the
// continuation of every link-policy write made for a BNEP slot.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "stack/bnep/bnep_lib.h"
#include "stack/dm/dm_prim.h"

namespace {

// The slot's state records which step of a release is awaited, and each event picks up from it. An
// own release goes from bnepDisconnectInit_s, waiting for active mode, to bnepDisconnectReq_s,
// waiting for BNEP, and holds the locks throughout. A peer's disconnection of a connected slot
// goes to bnepDisconnectInd_s without taking the service lock. If the device has other links, the
// slot lives on until cmBnepLinkPolicyContinue handles the write's completion; otherwise it is
// freed at once.
bool otherLinks(CmData *cm, const BdAddr *addr)
{
    return cmLinkCountAll(cm, addr) != 0;
}

void disconnectReqSend(uint16_t id)
{
    sched_post_message(bnepQueue, CLASS_BNEP, bnepNewDisconnectReq(0, id));
}

// The slot's exchange is over: modes asked for again, the slot freed.
void finish(CmData *cm, bnepConnection *s)
{
    BdAddr addr = s->addr;
    CM_STATE_SET(s->state, idle_s);
    cmBnepModesReissue(cm, &addr);
    cmBnepSlotFree(cm, s);
}

void releaseBoth()
{
    cmDmLockRelease();
    cmServiceLockRelease();
}

// The three listed reasons count as an orderly end and are reported as success; any other becomes
// CM_BNEP_RESULT_RELEASED.
uint8_t reasonResult(uint16_t reason)
{
    return reason == BNEP_REASON_PEER || reason == BNEP_REASON_USER || reason == BNEP_REASON_LINK
               ? CM_BNEP_RESULT_SUCCESS
               : CM_BNEP_RESULT_RELEASED;
}

} // namespace

// An unknown link id only returns the service lock, while a slot in another state is answered with
// CM_BNEP_RESULT_NOT_CONNECTED. A valid release keeps the lock until the link is gone.
void cmBnepDisconnectReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmBnepDisconnectReq *>(cm->recvMsgP);
    uint8_t index = cmBnepSlotById(cm, req->linkId);
    if (index == CM_BNEP_NO_SLOT) {
        cmServiceLockRelease();
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    if (s->state != bnepConnected_s) {
        cmBnepDisconnectIndSend(req->linkId, CM_BNEP_RESULT_NOT_CONNECTED, cm->bnepVar.requester);
        cmServiceLockRelease();
        return;
    }
    cm->bnepVar.connectPtr = s;
    CM_STATE_SET(s->state, bnepDisconnectInit_s);
    // The release resumes in cmBnepReleaseProceed, reached from cmBnepLinkPolicyContinue, or from
    // cmBnepModeChangeFailed if the mode could not be changed.
    cmDmModeChangeReqSend(CM_KIND_BNEP, index, CM_LINK_MODE_ACTIVE);
}

// Runs with both locks held. If the peer disconnected during the mode change, that event has
// already been reported and no other is waited for, so the release is completed here.
void cmBnepReleaseProceed(CmData *cm, bnepConnection *s)
{
    CM_STATE_SET(s->state, bnepDisconnectReq_s);
    disconnectReqSend(s->linkId);
    if (!cm->bnepVar.peerDisconnected)
        return; // the locks stay held until BNEP's disconnection
    // Reset so that the next release does not take this disconnection for its own.
    cm->bnepVar.peerDisconnected = 0;
    if (otherLinks(cm, &s->addr)) {
        cmBnepPolicyWrite(cm, &s->addr);
    } else {
        cmBnepSlotFree(cm, s);
        releaseBoth();
    }
}

// One completion serves every write, and the slot's state tells what the write was for. If the
// address no longer has a slot, both locks are still returned, or later requests would stay
// blocked.
void cmBnepLinkPolicyContinue(CmData *cm)
{
    const auto *cfm = static_cast<const DmWriteLinkPolicyCfm *>(cm->recvMsgP);
    uint8_t index = cmBnepSlotByAddr(cm, &cfm->addr);
    if (index == CM_BNEP_NO_SLOT) {
        releaseBoth();
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    switch (s->state) {
    case bnepConnectInit_s:
        cmBnepConnectContinue(cm, s, true);
        return;
    case bnepConnectCfm_s:
        // A connect that failed or was cancelled kept its slot only for this write, so the slot
        // goes now.
        if (cm->bnepVar.connectResult != CM_BNEP_RESULT_SUCCESS) {
            finish(cm, s);
        } else {
            CM_STATE_SET(s->state, bnepConnected_s);
            // Lets a connect that waited for its own policy write pass the check in
            // cmBnepConnectContinue again.
            cm->bnepVar.connectionUp = 0;
        }
        releaseBoth();
        return;
    case bnepConnectAcceptFinal_s: {
        CM_STATE_SET(s->state, bnepConnected_s);
        // BNEP keeps listening: the next waiting slot needs no request.
        uint8_t next = cmBnepFreeSlotFind(cm);
        if (next != CM_BNEP_NO_SLOT)
            cmBnepAcceptSlotSetUp(cm, next, cm->bnepVar.serviceClass);
        uint8_t mode = cmLinkModeOf(cm, &s->addr);
        if (mode != CM_LINK_MODE_ACTIVE) {
            s->lp.currentMode = mode;
            cmDmModeChangeReqSend(CM_KIND_BNEP, index, CM_LINK_MODE_ACTIVE);
            // Only the DM lock is returned, as the mode change just requested goes on under the
            // service lock.
            cmDmLockRelease();
        } else {
            releaseBoth();
        }
        return;
    }
    case bnepDisconnectInit_s:
        cmBnepReleaseProceed(cm, s);
        return;
    case bnepDisconnectReq_s:
        finish(cm, s);
        releaseBoth();
        return;
    case bnepDisconnectInd_s:
        // The peer's disconnection took no service lock for this slot, so only the DM lock is
        // given back.
        finish(cm, s);
        cmDmLockRelease();
        return;
    default:
        releaseBoth();
        return;
    }
}

void cmBnepDisconnectIndHandler(CmData *cm)
{
    const auto *ind = static_cast<const BnepDisconnectInd *>(cm->recvMsgP);
    uint8_t r = reasonResult(ind->reason);
    uint8_t index = cmBnepSlotById(cm, ind->id);
    if (index == CM_BNEP_NO_SLOT) {
        // No slot knows this id, so BNEP is told to drop the connection and nothing is reported
        // upwards.
        disconnectReqSend(ind->id);
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    QueueId to = cm->bnepVar.requester;
    BdAddr addr = s->addr;
    switch (s->state) {
    case bnepConnect_s:
    case bnepConnectCfm_s:
        // The requester never saw this link come up, so it gets a cancelled connect indication
        // instead of a disconnect indication.
        if (cm->bnepVar.cancel) {
            cmBnepConnectIndSend(cm, CM_BNEP_RESULT_CANCELLED, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
            if (otherLinks(cm, &addr)) {
                // ownConnectInd set result to CM_BNEP_RESULT_CANCELLED when the link came up after
                // the cancel, so the write's completion frees the slot.
                cm->bnepVar.connectResult = cm->bnepVar.result;
                CM_STATE_SET(s->state, bnepConnectCfm_s);
                cmBnepPolicyPost(&addr);
            } else {
                cmBnepSlotFree(cm, s);
                cmServiceLockRelease();
            }
            return;
        }
        [[fallthrough]];
    case bnepConnectAcceptFinal_s:
        // Freed when the write that followed the connection's coming up completes.
        CM_STATE_SET(s->state, bnepDisconnectReq_s);
        cmBnepDisconnectIndSend(ind->id, r, to);
        return;
    case bnepDisconnectInit_s:
        // The mode change is still under way, so the event is only noted here and
        // cmBnepReleaseProceed finishes the release.
        cm->bnepVar.peerDisconnected = 1;
        cmBnepDisconnectIndSend(ind->id, r, to);
        return;
    case bnepDisconnectReq_s:
        cmBnepDisconnectIndSend(ind->id, r, to);
        // The own release still holds both locks: they go back with the write's completion, or
        // right here when no write is needed.
        if (otherLinks(cm, &addr)) {
            cmBnepPolicyWrite(cm, &addr);
        } else {
            cmBnepSlotFree(cm, s);
            releaseBoth();
        }
        return;
    case bnepConnected_s:
        CM_STATE_SET(s->state, bnepDisconnectInd_s);
        cmBnepDisconnectIndSend(ind->id, r, to);
        if (otherLinks(cm, &addr)) {
            cm->bnepVar.connectionUp = 0;
            cmBnepPolicyPost(&addr);
        } else {
            cmBnepSlotFree(cm, s);
        }
        return;
    default:
        return;
    }
}

// Handles connected slots only, and does not stop at the first match. Slots in the middle of an
// exchange are passed over.
void cmBnepAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason)
{
    uint8_t result = cmAclLossResult(reason);
    for (bnepConnection &s : cm->bnepVar.connectVar) {
        if (s.state != bnepConnected_s || !deviceAddrEqual(&s.addr, addr))
            continue;
        if (result != CM_BNEP_RESULT_RELEASED)
            DLOGD("%s #%d ABNORMAL_LINK_DISCONNECT\n", "cmDmAclCloseSuccessIndHandler", 342);
        // Sent before the slot is freed, because the link id is read from it.
        cmBnepDisconnectIndSend(s.linkId, result, cm->bnepVar.requester);
        cmBnepSlotFree(cm, &s);
    }
}
