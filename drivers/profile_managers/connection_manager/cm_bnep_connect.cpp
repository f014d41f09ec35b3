// Outgoing BNEP connects: the request, the wait for the ACL's mode or the
// cached page parameters, BNEP's confirm and indication, the re-pairing
// retry and the cancel. Every connect ends with one CM_BNEP_CONNECT_IND and
// gives the service lock back, at once or after the link-policy write.
#include "drivers/profile_managers/connection_manager/cm_bnep.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_mode_links.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "stack/bnep/bnep_lib.h"

namespace {

// Carries an outgoing connect from request to indication, with connectPtr naming its slot and the
// slot's state telling which event is awaited. The request is sent at once or after a wait in
// bnepConnectInit_s, which cmBnepConnectContinue ends. BNEP's confirm moves the slot to
// bnepConnectCfm_s and the indication settles the outcome. A cancel mostly just sets a flag that
// the later steps check. The confirm and indication handlers also serve listening slots, told
// apart by reqKind, the slot's state and the peer's address.
bnepConnection *running(CmData *cm)
{
    return cm->bnepVar.connectPtr;
}

// When a connect fails or is cancelled, true means the slot must survive until the link-policy
// write completes, and false means it can be freed at once.
bool otherLinks(CmData *cm, const BdAddr *addr)
{
    return cmLinkCountAll(cm, addr) != 0;
}

// Both states are set together: cmBnepConnectIndHandler takes an indication for this connect only
// in bnepConnect_s or bnepConnectCfm_s, and the cancel handler reads connectState to see whether a
// re-pairing is pending.
void sendConnect(CmData *cm, bnepConnection *s)
{
    CM_STATE_SET(s->state, bnepConnect_s);
    s->lp.currentMode = CM_LINK_MODE_ACTIVE;
    CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_CONNECT);
    cmBnepConnectReqSend(cm->bnepVar.roleFlags, &s->addr);
}

// Expects a failed confirm, since BNEP_CFM_OK would fall into the default and be reported as
// refused. An unlisted code is reported as refused too.
uint8_t cfmResult(uint16_t result)
{
    switch (result) {
    case BNEP_CFM_ROLES_INVALID:
        return CM_BNEP_RESULT_ROLES_INVALID;
    case BNEP_CFM_NO_MEMORY:
        return CM_BNEP_RESULT_NO_MEMORY;
    case BNEP_CFM_ROLES_NOT_ALLOWED:
        return CM_BNEP_RESULT_ROLES_NOT_ALLOWED;
    default:
        return CM_BNEP_RESULT_REFUSED;
    }
}

// A waiting connect cancelled before its request went out (under the DM
// lock): the slot goes, after the link-policy write when the device has
// other links.
void cancelledWhileWaiting(CmData *cm, bnepConnection *s)
{
    // Copied because the slot may be freed before the last use of the address, in the clock offset
    // request below.
    BdAddr addr = s->addr;
    cm->bnepVar.connectResult = CM_BNEP_RESULT_CANCELLED;
    cmBnepConnectIndSend(cm, CM_BNEP_RESULT_CANCELLED, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
    if (otherLinks(cm, &addr)) {
        // In this state, with a connectResult other than success, cmBnepLinkPolicyContinue frees
        // the slot and gives both locks back once the write completes.
        CM_STATE_SET(s->state, bnepConnectCfm_s);
        cmBnepPolicyWrite(cm, &addr);
    } else {
        cmBnepSlotFree(cm, s);
        cmServiceLockRelease();
        cmDmLockRelease();
    }
    cmDmClockOffsetCacheReqSend(&addr);
}

} // namespace

// An address can have only one connect or link here: a second request for it is refused with
// CM_BNEP_RESULT_L2CA_4 before a free slot is even looked for. A refusal leaves the shared connect
// state untouched and returns the service lock. Otherwise the lock stays held until the connect
// ends.
void cmBnepConnectReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmBnepConnectReq *>(cm->recvMsgP);
    BdAddr addr = cmBnepAddrUnpack(req->addr);
    uint8_t refusal = CM_BNEP_RESULT_SUCCESS;
    uint8_t index = CM_BNEP_NO_SLOT;
    if (cmBnepSlotByAddr(cm, &addr) != CM_BNEP_NO_SLOT)
        refusal = CM_BNEP_RESULT_L2CA_4;
    else if ((index = cmBnepFreeSlotFind(cm)) == CM_BNEP_NO_SLOT)
        refusal = CM_BNEP_RESULT_NO_SLOT;
    if (refusal != CM_BNEP_RESULT_SUCCESS) {
        cmBnepConnectIndSend(cm, refusal, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
        cmServiceLockRelease();
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    cm->bnepVar.reqKind = CM_BNEP_REQ_CONNECT;
    // Cleared for each new connect, as a flag left over from an earlier cancel would end this one
    // at its first check.
    cm->bnepVar.cancel = 0;
    cm->bnepVar.connectPtr = s;
    CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_IDLE);
    s->addr = addr;
    s->lp.requestedMode = CM_LINK_MODE_ACTIVE;
    s->outgoing = 1;
    // The cancel handler ignores a cancel in bnepConnectCfm_s when this is set, so it must start
    // at 0.
    s->connectionUp = 0;
    for (int i = 0; i < 4; i++)
        s->policyCopy[i] = cm->dmVar.lowPowerParams[i];
    s->policyTag = 0xFF00;
    cmRepairReset(cm);
    // Kept outside the message because the request may go out later, while another message is
    // being handled, and again after a re-pairing.
    cm->bnepVar.roleFlags = req->roleFlags;

    if (otherLinks(cm, &addr)) {
        // The wait state is set before the mode is asked for, since the continuation,
        // cmBnepModeChangeFailed and the cancel handler all recognise a waiting connect by it.
        CM_STATE_SET(s->state, bnepConnectInit_s);
        cmDmModeChangeReqSend(CM_KIND_BNEP, index, CM_LINK_MODE_ACTIVE);
        return;
    }
    // A cached entry is written to the controller side first and cmBnepCachedParamsWritten resumes
    // the connect. Without an entry there is nothing to wait for and the request goes out
    // directly.
    const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, &addr);
    if (e) {
        CM_STATE_SET(s->state, bnepConnectInit_s);
        cmDmAclParamsCacheReqSend(CM_KIND_BNEP, &addr, e->clockOffset, e->pageScanMode, e->pageScanRepMode);
        return;
    }
    sendConnect(cm, s);
}

// Resumes a connect waiting in bnepConnectInit_s, with both locks held. afterPolicy is true when
// cmBnepLinkPolicyContinue calls and false after the cached parameters were written. The cancel
// comes first because no request has gone to BNEP yet, so the connect can end without waiting for
// an answer from it.
void cmBnepConnectContinue(CmData *cm, bnepConnection *s, bool afterPolicy)
{
    if (cm->bnepVar.cancel) {
        cancelledWhileWaiting(cm, s);
        return;
    }
    if (afterPolicy && cm->bnepVar.connectionUp) {
        // Another BNEP connection's link policy is still to be written, so
        // no request goes out; the connect ends here rather than hanging
        // on to both locks.
        DLOGD("%s another BNEP connection waits for its link policy: the connect ends\n", "cmBnepConnectContinue");
        // The slot is freed before the indication is sent, so the address has to be taken out of
        // it first.
        BdAddr addr = s->addr;
        CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_IDLE);
        cmBnepSlotFree(cm, s);
        cmBnepConnectIndSend(cm, CM_BNEP_RESULT_FAILED, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
        cmServiceLockRelease();
        cmDmLockRelease();
        return;
    }
    sendConnect(cm, s);
    // Only the DM lock goes back here; the service lock stays with the connect until its outcome
    // is known.
    cmDmLockRelease();
}

// The connect is checked again by slot, state and address. If the completed write belongs to no
// waiting connect, nothing will resume, so both locks are given back here.
void cmBnepCachedParamsWritten(CmData *cm, const BdAddr *addr)
{
    bnepConnection *s = running(cm);
    if (!s || s->state != bnepConnectInit_s || !deviceAddrEqual(&s->addr, addr)) {
        cmServiceLockRelease();
        cmDmLockRelease();
        return;
    }
    cmBnepConnectContinue(cm, s, false);
}

// A failed confirm ends the exchange here, answered according to reqKind and the slot's state. A
// good one only moves it on: listening and its cancel go to the scan enable write, while an
// outgoing connect goes on waiting for the indication that tells whether the link came up.
void cmBnepConnectCfmHandler(CmData *cm)
{
    const auto *cfm = static_cast<const BnepConnectCfm *>(cm->recvMsgP);
    bnepConnection *s = running(cm);
    if (!s)
        return;
    if (cfm->result != BNEP_CFM_OK) {
        uint8_t r = cfmResult(cfm->result);
        cm->bnepVar.result = r;
        // The failure belongs to listening or to its cancel, which are answered with accept
        // confirms rather than a connect indication.
        if (cm->bnepVar.reqKind != CM_BNEP_REQ_CONNECT) {
            uint32_t state = s->state;
            cm->bnepVar.reqKind = CM_BNEP_REQ_NONE;
            if (state == bnepCancelConnectAccept_s) {
                // The slot stays waiting; the cancel is answered with its own confirm.
                cmBnepCancelConnectAcceptCfmSend(cm->bnepVar.requester, r);
                cmServiceLockRelease();
                return;
            }
            if (state == bnepConnectAccept_s)
                cmBnepSlotFree(cm, s);
            cmBnepConnectAcceptCfmSend(cm, r);
            return;
        }
        BdAddr addr = s->addr;
        if (otherLinks(cm, &addr)) {
            DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmBnepConnectCfmHandler", 403);
            // This value only steers cmBnepLinkPolicyContinue towards freeing the slot; the
            // requester gets the finer code. For BNEP_CFM_NO_MEMORY, connectResult is
            // CM_BNEP_RESULT_FAILED while the indication carries CM_BNEP_RESULT_NO_MEMORY.
            cm->bnepVar.connectResult = CM_BNEP_RESULT_FAILED;
            CM_STATE_SET(s->state, bnepConnectCfm_s);
            cmBnepPolicyPost(&addr);
        } else {
            cmBnepSlotFree(cm, s);
            cmServiceLockRelease();
        }
        CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_IDLE);
        cmBnepConnectIndSend(cm, r, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
        cmDmClockOffsetCacheReqSend(&addr);
        return;
    }
    if (s->state == bnepCancelConnectAccept_s) {
        // Cleared before the scan enable request. cmBnepLinkPolicyContinue also reads this value
        // when it sets up the next waiting slot.
        cm->bnepVar.serviceClass = 0;
        cmScanEnableReqSend(CM_KIND_BNEP);
    } else if (s->state == bnepConnectAccept_s && cm->bnepVar.reqKind == CM_BNEP_REQ_LISTEN) {
        cmScanEnableReqSend(CM_KIND_BNEP);
    }
    if (cm->bnepVar.reqKind == CM_BNEP_REQ_CONNECT) {
        CM_STATE_SET(s->state, bnepConnectCfm_s);
        // A cancel that arrived before this confirm only set the flag, so the page is cancelled
        // now.
        if (cm->bnepVar.cancel)
            cmBnepPageCancel(cm, &s->addr);
    }
}

// Unlisted codes are logged and become CM_BNEP_RESULT_FAILED. Status 3 arrives here only when
// ownConnectInd has not chosen to re-pair instead.
uint8_t returnBnepConnectIndStatus(uint16_t status)
{
    switch (status) {
    case 2:
        return CM_BNEP_RESULT_L2CA_2;
    case 3:
        return CM_BNEP_RESULT_L2CA_3;
    case 4:
        return CM_BNEP_RESULT_L2CA_4;
    case BNEP_IND_GONE_ROLE_SWITCH:
        return CM_BNEP_RESULT_GONE_ROLE_SWITCH;
    case BNEP_IND_GONE:
        return CM_BNEP_RESULT_GONE;
    case BNEP_IND_SETUP_REFUSED:
        return CM_BNEP_RESULT_SETUP_REFUSED;
    case 0xDDDD:
        return CM_BNEP_RESULT_DDDD;
    default:
        DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "returnBnepConnectIndStatus", 200);
        return CM_BNEP_RESULT_FAILED;
    }
}

// Ends a connect that did not come up. The caller must set bnepVar.result first, as it is both
// reported and, with other links, stored as connectResult so that the write's completion frees the
// slot.
void cmBnepConnectEnd(CmData *cm, const BdAddr *addr, bnepConnection *s, uint16_t linkId, uint16_t remoteRole,
                      uint16_t localRole)
{
    uint8_t r = cm->bnepVar.result;
    // The copy keeps the address valid for the indication at the end, whatever storage the
    // caller's pointer refers to.
    BdAddr a = *addr;
    CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_IDLE);
    if (otherLinks(cm, &a)) {
        // The slot goes when the write completes.
        cm->bnepVar.connectResult = r;
        CM_STATE_SET(s->state, bnepConnectCfm_s);
        cmBnepPolicyPost(&s->addr);
    } else {
        cmBnepSlotFree(cm, s);
        cmServiceLockRelease();
    }
    cmBnepConnectIndSend(cm, r, linkId, &a, remoteRole, localRole, CM_BNEP_FRAME_SIZE);
}

namespace {

// The indication of the running connect.
void ownConnectInd(CmData *cm, bnepConnection *s, const BnepConnectInd *ind, const BdAddr *addr)
{
    // Asked for on success, failure and cancel alike, while the slot still holds the address,
    // since later paths may free it.
    cmDmClockOffsetCacheReqSend(&s->addr);
    if (ind->status == BNEP_IND_INITIATOR) {
        // Stored even for a cancelled connect: cmBnepDisconnectIndHandler finds the slot by this
        // id when the disconnection requested below arrives.
        s->linkId = ind->id;
        CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_IDLE);
        cmRepairReset(cm);
        if (cm->bnepVar.cancel) {
            // The connect ends with the disconnection.
            cm->bnepVar.result = CM_BNEP_RESULT_CANCELLED;
            sched_post_message(bnepQueue, CLASS_BNEP, bnepNewDisconnectReq(0, ind->id));
            return;
        }
        cm->bnepVar.result = CM_BNEP_RESULT_SUCCESS;
        // Success here makes cmBnepLinkPolicyContinue move the slot to bnepConnected_s instead of
        // freeing it.
        cm->bnepVar.connectResult = CM_BNEP_RESULT_SUCCESS;
        // The shared flag lasts until the link-policy write completes and holds off another
        // connect in cmBnepConnectContinue. The slot's own flag, set below, makes a late cancel
        // ineffective.
        cm->bnepVar.connectionUp = 1;
        cmBnepPolicyPost(&s->addr);
        cmBnepConnectIndSend(cm, CM_BNEP_RESULT_SUCCESS, ind->id, addr, ind->remoteRole, ind->localRole,
                             CM_BNEP_FRAME_SIZE);
        s->connectionUp = 1;
        return;
    }
    // The connect is kept alive for a retry: the slot and the service lock stay taken until
    // cmBnepRepairContinue resends or ends it, or a cancel stops the timer. A connect already
    // cancelled is not retried.
    if (ind->status == 3 && !cm->bnepVar.cancel && cmRepairWanted(cm)) {
        CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_SSP_REPAIR);
        cmRepairTimerStart(cm, &s->addr);
        return;
    }
    // A cancel outranks BNEP's status: status 2 gives CM_BNEP_RESULT_CANCELLED when the flag is
    // set and CM_BNEP_RESULT_L2CA_2 otherwise.
    cm->bnepVar.result = cm->bnepVar.cancel ? (uint8_t)CM_BNEP_RESULT_CANCELLED : returnBnepConnectIndStatus(ind->status);
    cmBnepConnectEnd(cm, addr, s, ind->id, ind->remoteRole, ind->localRole);
}

// An incoming connection on a waiting slot.
void incomingConnectInd(CmData *cm, const BnepConnectInd *ind, const BdAddr *addr)
{
    uint8_t index = cmBnepAcceptSlotFind(cm);
    if (index == CM_BNEP_NO_SLOT) {
        cmBnepConnectIndSend(cm, CM_BNEP_RESULT_NO_SLOT, ind->id, addr, ind->remoteRole, ind->localRole, 0);
        return;
    }
    if (ind->status != BNEP_IND_RESPONDER)
        return;
    if (cm->serviceLockHeld) {
        // Another exchange runs: the connection waits its turn on the
        // service save queue, so that exchange's state is not overrun.
        msgSaveQueuePut(&cm->serviceSaveQueue, CLASS_BNEP, cm->recvMsgP);
        // The queue holds the message now; without this, cmBnepEventDispatch would free it on
        // return.
        cm->recvMsgP = nullptr;
        return;
    }
    bnepConnection *s = &cm->bnepVar.connectVar[index];
    // Counted before the slot takes the peer's address, so that this slot cannot affect the
    // result.
    bool others = otherLinks(cm, addr);
    s->linkId = ind->id;
    s->addr = *addr;
    cm->bnepVar.connectionUp = 1;
    cm->bnepVar.result = CM_BNEP_RESULT_SUCCESS;
    // With other links the slot counts as connected at once, and the service lock is taken only if
    // the ACL must first be brought to active mode. Without them the link policy is written under
    // the lock, and cmBnepLinkPolicyContinue completes the slot and sets up the next waiting one.
    if (others) {
        CM_STATE_SET(s->state, bnepConnected_s);
        s->lp.currentMode = cmLinkModeOf(cm, addr);
        if (s->lp.currentMode != CM_LINK_MODE_ACTIVE) {
            cmServiceLockTake(cm, CM_BNEP_CONNECT_ACCEPT_REQ);
            cmDmModeChangeReqSend(CM_KIND_BNEP, index, CM_LINK_MODE_ACTIVE);
        }
    } else {
        cmServiceLockTake(cm, CM_BNEP_CONNECT_ACCEPT_REQ);
        CM_STATE_SET(s->state, bnepConnectAcceptFinal_s);
        cmBnepPolicyPost(addr);
    }
    cmBnepConnectIndSend(cm, CM_BNEP_RESULT_SUCCESS, ind->id, addr, ind->remoteRole, ind->localRole,
                         CM_BNEP_FRAME_SIZE);
}

} // namespace

// The address decides the direction. One without a slot is an incoming connection, as a waiting
// slot does not yet hold its peer's address. One with a slot must match the running outgoing
// connect, or the indication is dropped.
void cmBnepConnectIndHandler(CmData *cm)
{
    const auto *ind = static_cast<const BnepConnectInd *>(cm->recvMsgP);
    BdAddr addr = bnepBdAddrFromEther(&ind->addr);
    if (cmBnepSlotByAddr(cm, &addr) == CM_BNEP_NO_SLOT) {
        incomingConnectInd(cm, ind, &addr);
        return;
    }
    bnepConnection *s = running(cm);
    // Only the running outgoing connect to that address takes it.
    if (!s || !s->outgoing || !deviceAddrEqual(&s->addr, &addr) ||
        (s->state != bnepConnect_s && s->state != bnepConnectCfm_s))
        return;
    ownConnectInd(cm, s, ind, &addr);
}

// The connectState check drops a re-pairing result that comes after a cancel, because
// cmBnepConnectEnd has set CM_BNEP_IDLE by then. A failed re-pairing is reported as
// CM_BNEP_RESULT_L2CA_3, the same result that status 3 gives without a retry.
void cmBnepRepairContinue(CmData *cm, uint8_t repaired)
{
    bnepConnection *s = running(cm);
    if (!s || cm->bnepVar.connectState != CM_BNEP_SSP_REPAIR)
        return;
    if (repaired) {
        CM_STATE_SET(cm->bnepVar.connectState, CM_BNEP_CONNECT);
        cmBnepConnectReqSend(cm->bnepVar.roleFlags, &s->addr);
        return;
    }
    cm->bnepVar.result = CM_BNEP_RESULT_L2CA_3;
    BdAddr addr = s->addr;
    cmBnepConnectEnd(cm, &addr, s, CM_BNEP_LINK_FREE, 0, 0);
}

// Looks first for a connect in progress, which exists only while the service lock is held for
// CM_BNEP_CONNECT_REQ, and then for a request still queued behind the lock.
void cmBnepCancelConnectReqHandler(CmData *cm)
{
    const auto *req = static_cast<const CmBnepCancelConnectReq *>(cm->recvMsgP);
    BdAddr addr = cmBnepAddrUnpack(req->addr);
    if (cm->serviceLockHeld && cm->serviceLockOwner == CM_BNEP_CONNECT_REQ) {
        for (bnepConnection &s : cm->bnepVar.connectVar) {
            // A slot with a zero address is passed over even if the requested address is zero as
            // well.
            if (deviceAddrIsZero(&s.addr) || !deviceAddrEqual(&s.addr, &addr))
                continue;
            if (s.state == bnepConnect_s || s.state == bnepConnectInit_s) {
                // The request is either not sent or not confirmed, so the flag is enough:
                // cmBnepConnectContinue or the confirm handler acts on it.
                cm->bnepVar.cancel = 1;
            } else if (s.state == bnepConnectCfm_s) {
                // The link is already up and reported, so the cancel comes too late and is
                // ignored.
                if (s.connectionUp)
                    return;
                cmBnepPageCancel(cm, &addr);
                cm->bnepVar.cancel = 1;
            } else {
                continue;
            }
            // During a re-pairing no BNEP event is due that would notice the flag, so the connect
            // is ended right here.
            if (cm->bnepVar.connectState == CM_BNEP_SSP_REPAIR) {
                cmRepairTimerStop(cm);
                cm->bnepVar.result = CM_BNEP_RESULT_CANCELLED;
                cmBnepConnectEnd(cm, &addr, &s, CM_BNEP_LINK_FREE, 0, 0);
            }
            return;
        }
    }
    uint8_t tag = 0;
    // A request removed from the queue never had a slot or the lock, so the indication is all that
    // is needed to end it.
    if (cmServiceSavePurge(cm, CM_BNEP_CONNECT_REQ, 0, &addr, 0, 0, &tag))
        cmBnepConnectIndSend(cm, CM_BNEP_RESULT_CANCELLED, CM_BNEP_LINK_FREE, &addr, 0, 0, 0);
}
