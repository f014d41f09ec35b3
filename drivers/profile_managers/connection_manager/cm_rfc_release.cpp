// Ends of RFCOMM connections: the own release, a DLC released by RFCOMM or
// the peer, a multiplexer closed under its slots, and the device's ACL lost.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// The number is a literal each caller passes, so it names an event in the log and does not follow
// the call's position in the file.
void abnormal(const char *where, int line)
{
    DLOGD("%s #%d ABNORMAL_LINK_DISCONNECT\n", where, line);
}

// The slot's connection is reported ended and the slot freed.
void ended(CmData *cm, theLogicalLink *slot, uint8_t result, uint16_t cause)
{
    // The indication reads its owner, link id and server channel from the slot, so it has to go
    // out before the clear wipes them. Neither the service lock nor the multiplexer is handled
    // here; both stay with the caller.
    cmRfcDisconnectIndSend(slot, result, cause, CM_RFC_CAUSE_KIND_RFC);
    cmRfcSlotClear(cm, slot);
}

// A connect whose DLC or multiplexer went away.
void connectLost(CmData *cm, theLogicalLink *slot)
{
    // A slot that is not the one of the running connect is left as it is, since the stored result
    // and state belong to that connect alone.
    if (cm->rfcVar.connectionPtr != slot || !cmRfcConnectRunning(cm))
        return;
    // Without a link id the slot no longer counts in cmRfcMuxUsed, so the cmRfcMuxUnused at the
    // end of cmRfcReleaseInd can close the multiplexer.
    slot->linkId = CM_RFC_LINK_NONE;
    // A connect that was already closing after a failure keeps that first result, even when it was
    // cancelled as well. For example, CM_RFC_CLOSING with a stored failure reports that failure,
    // while any other state reports cancelled or ended.
    uint8_t result = cm->rfcVar.cancelled ? CM_RFC_RES_CANCELLED : CM_RFC_RES_ENDED;
    if (cm->rfcVar.connectState == CM_RFC_CLOSING && cmRfcResult(cm) != CM_RFC_RES_SUCCESS)
        result = cmRfcResult(cm);
    cmRfcConnectEnd(cm, result);
}

// The own release ends with the stored result and cause; a DLC RFCOMM kept
// (result 21) leaves the slot connected.
void releaseEnd(CmData *cm, theLogicalLink *slot, uint16_t cause)
{
    uint8_t result = cmRfcResult(cm);
    cmRfcDisconnectIndSend(slot, result, cause, CM_RFC_CAUSE_KIND_RFC);
    // Cleared here because the branch that keeps the slot does not pass through cmRfcSlotClear,
    // which would otherwise do it.
    if (cm->rfcVar.connectionPtr == slot)
        cm->rfcVar.connectionPtr = nullptr;
    // The kept slot still has its link id and server channel, so a following cmRfcMuxUnused finds
    // the multiplexer in use and leaves it open.
    if (result == CM_RFC_RES_RELEASE_OTHER)
        CM_STATE_SET(slot->state, rfcConnected_s);
    else
        cmRfcSlotClear(cm, slot);
    // The own release has ended either way; the lock must not stay with it.
    cmServiceLockRelease();
}

// The release start wrote a policy without low-power modes; links that stay
// on the ACL after the end need the device's own policy back.
bool policyRestoreNeeded(CmData *cm, const theLogicalLink *slot)
{
    // The slot itself is in rfcRelease_s and so is not in the count. With one BNEP link up to the
    // same device the count is 1 and the policy is written; with no other link it is 0, and only a
    // slot about to return to connected still needs the write.
    return cm->rfcVar.connectionPtr == slot &&
           (cmRfcLinkCount(cm, &slot->addr) > 0 || cmRfcResult(cm) == CM_RFC_RES_RELEASE_OTHER);
}

} // namespace

// Second half of a release that cmRfcReleaseInd left at the policy write. Result and cause come
// from the connect's working bytes, so nothing may overwrite them between the two halves.
void cmRfcReleaseFinish(CmData *cm, theLogicalLink *slot)
{
    cmModePendingReissue(cm, &slot->addr);
    cmScoTableFree(cm, slot->sco.index);
    // A slot that stays connected is not reset by releaseEnd, so the index of the freed table
    // entry has to be taken out here.
    slot->sco.index = 0;
    // Saved first, because releaseEnd may reset the slot, and cmRfcMuxUnused does nothing for
    // CM_RFC_LINK_NONE.
    uint8_t mux = slot->linkId;
    releaseEnd(cm, slot, cmRfcCause(cm));
    cmRfcMuxUnused(cm, mux);
}

// Only starts the release: the ACL is first asked to go active, and the DLC is dealt with once the
// mode engine has answered. The service lock stays held when a release starts and is given back at
// once when none does.
void cmReleaseReqHandler(CmData *cm)
{
    const auto *req = msg<CmRfcLinkReq>(cm);
    theLogicalLink *slot = cmRfcSlotByLink(cm, req->linkId, req->serverChannel);
    if (!slot || slot->state != rfcConnected_s) {
        // A slot in another state, such as one already being released, still has an owner to
        // answer. Without a slot there is no queue to send to, so the request is only logged.
        if (slot) {
            cmRfcDisconnectIndSend(slot, CM_RFC_RES_NO_CHANNEL, CM_RFC_CAUSE_NONE, 0);
        } else {
            DLOGE("%s: no connection %u/%u to release\n", "cmReleaseReqHandler", (unsigned)req->linkId,
                  (unsigned)req->serverChannel);
        }
        cmServiceLockRelease();
        return;
    }
    // State and connectionPtr are set before the mode change is asked for, since
    // cmRfcModeChangeFailed finds the release through exactly these two.
    CM_STATE_SET(slot->state, rfcReleaseInit_s);
    cm->rfcVar.connectionPtr = slot;
    cmRfcModeChangeFirst(cm, slot);
}

// Sorts the end of a DLC by what its slot was doing. Cases that leave the switch with break go on
// to cmRfcMuxUnused, which closes the multiplexer unless another slot uses it.
void cmRfcReleaseInd(CmData *cm)
{
    const auto *ind = msg<RfcReleaseInd>(cm);
    uint8_t mux = ind->mux;
    theLogicalLink *slot = cmRfcSlotByLink(cm, mux, ind->channel);
    if (!slot) {
        // The DLC refused without a waiting slot.
        CmAclRecord *r = cmRfcAclByMux(cm, mux);
        // The mark goes first, because cmRfcMuxUnused puts off the close for as long as a DLC is
        // marked as being set up. A mark for another channel stays and keeps the multiplexer open
        // for it.
        if (r && cmAclRfcDlc(r) == ind->channel)
            cmAclRfcDlcSet(r, CM_RFC_CHANNEL_NONE);
        cmRfcMuxUnused(cm, mux);
        return;
    }
    cmRfcCauseSet(cm, (uint8_t)ind->reason);
    switch (slot->state) {
    case rfcConnect_s:
        connectLost(cm, slot);
        break;
    // The accept does not end here: the failure is stored and the scan setting requested, and the
    // slot stays taken until the accept's own end.
    case rfcConnectAccept_s:
        slot->linkId = CM_RFC_LINK_NONE;
        cmRfcResult(cm) = CM_RFC_RES_ENDED;
        cmScanEnableReqSend(CM_KIND_RFC);
        break;
    // Here the failure only replaces the stored result; no further step is started.
    case rfcConnectAcceptFinal_s:
        slot->linkId = CM_RFC_LINK_NONE;
        cmRfcResult(cm) = CM_RFC_RES_ENDED;
        break;
    // The DLC went before the own release reached it. The clear also drops connectionPtr, so a
    // late mode change failure finds no slot to work on.
    case rfcReleaseInit_s:
        ended(cm, slot, CM_RFC_RES_ENDED, ind->reason);
        cmServiceLockRelease();
        break;
    case rfcRelease_s:
        // Picks the result releaseEnd acts on: a lost multiplexer is link loss, reason 0 or a peer
        // disconnect is a normal release, and any other reason means the DLC stays and the slot
        // returns to connected.
        if (ind->reason == CM_RFC_CAUSE_MUX_LOST) {
            abnormal("cmRfcReleaseWhileRelease", 139);
            cmRfcResult(cm) = CM_RFC_RES_LINK_LOSS;
        } else if (ind->reason == 0 || ind->reason == RFC_PEER_DISCONNECTED) {
            cmRfcResult(cm) = CM_RFC_RES_RELEASED;
        } else {
            cmRfcResult(cm) = CM_RFC_RES_RELEASE_OTHER;
        }
        if (policyRestoreNeeded(cm, slot)) {
            // The end, and the multiplexer's close with it, follow the write.
            cmRfcLinkPolicyWrite(cm, &slot->addr, CM_RFC_POLICY_RELEASE_END);
            return;
        }
        releaseEnd(cm, slot, ind->reason);
        break;
    case rfcConnected_s:
        if (ind->reason == CM_RFC_CAUSE_MUX_LOST) {
            abnormal("cmRfcReleaseWhileConnected", 116);
            ended(cm, slot, CM_RFC_RES_LINK_LOSS, ind->reason);
        } else {
            ended(cm, slot, CM_RFC_RES_ENDED, ind->reason);
        }
        break;
    default:
        break;
    }
    cmRfcMuxUnused(cm, mux);
}

// The multiplexer is already gone, so no close is requested here. Several slots can share it,
// which is why the loop goes through all of them instead of stopping at the first match.
void cmRfcCloseInd(CmData *cm)
{
    const auto *ind = msg<RfcCloseInd>(cm);
    uint8_t mux = ind->mux;
    CmAclRecord *r = cmRfcAclByMux(cm, mux);
    // The record forgets the multiplexer before the slots are handled, so that steps run from the
    // loop cannot find the closed id and the close timer cannot fire for it.
    if (r) {
        cmAclRfcMuxSet(r, CM_RFC_LINK_NONE);
        cmAclRfcDlcSet(r, CM_RFC_CHANNEL_NONE);
        cmRfcMuxTimerDrop(r);
    }
    bool lost = ind->reason == CM_RFC_CAUSE_MUX_LOST;
    bool acceptOnMux = false;
    for (theLogicalLink &l : cm->rfcVar.connectionVar) {
        if (l.serverChannel == CM_RFC_CHANNEL_NONE || l.linkId != mux)
            continue;
        switch (l.state) {
        case rfcConnect_s:
            // This close is what the connect was waiting for, so it goes on with the multiplexer
            // step instead of failing.
            if (cm->rfcVar.connectState == CM_RFC_CLOSE_PENDING) {
                l.linkId = CM_RFC_LINK_NONE;
                cmRfcMuxStep(cm, &l);
            } else {
                cmRfcCauseSet(cm, ind->reason);
                connectLost(cm, &l);
            }
            break;
        case rfcConnectAccept_s:
            l.linkId = CM_RFC_LINK_NONE;
            cmRfcCauseSet(cm, ind->reason);
            cmRfcResult(cm) = CM_RFC_RES_ENDED;
            cmScanEnableReqSend(CM_KIND_RFC);
            // Tells the block after the loop that a slot is still ending this accept, so
            // acceptMux, the start count and the lock are left to it.
            acceptOnMux = true;
            break;
        case rfcConnectAcceptFinal_s:
            l.linkId = CM_RFC_LINK_NONE;
            cmRfcCauseSet(cm, ind->reason);
            cmRfcResult(cm) = CM_RFC_RES_ENDED;
            acceptOnMux = true;
            break;
        case rfcReleaseInit_s:
        case rfcConnected_s:
        case rfcRelease_s: {
            // Read before ended(), which resets the state to idle_s.
            bool releasing = l.state == rfcRelease_s;
            if (lost)
                abnormal("cmRfcCloseIndHandler", releasing ? 483 : 438);
            ended(cm, &l, lost ? CM_RFC_RES_LINK_LOSS : CM_RFC_RES_ENDED, ind->reason);
            if (releasing)
                cmServiceLockRelease();
            break;
        }
        default:
            break;
        }
    }
    // An incoming multiplexer that closed before a slot was accepting on it. The lock is given
    // back only if the accept side owns it, as a request may be holding it by now.
    if (cm->rfcVar.acceptMux == mux && !acceptOnMux) {
        if (cm->rfcVar.startCount)
            cm->rfcVar.startCount--;
        cm->rfcVar.acceptMux = CM_RFC_LINK_NONE;
        cmRfcExpiriesRun(cm);
        if (cm->serviceLockHeld && cm->serviceLockOwner == CM_RFC_LOCK_ACCEPT)
            cmServiceLockRelease();
    }
}

void cmRfcAclLoss(CmData *cm, const BdAddr *addr, uint8_t reason)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar) {
        if (l.serverChannel == CM_RFC_CHANNEL_NONE || !deviceAddrEqual(&l.addr, addr))
            continue;
        // Done for each slot of the device, whatever its state, before the state decides on the
        // rest.
        cmRfcScoRelease(cm, &l);
        if (l.state == rfcConnected_s) {
            // Reason 0x13 counts as an ordinary end; other reasons are logged and reported as link
            // loss. The cause kind is 0 because the cause is the ACL's reason and not one from
            // RFCOMM.
            if (reason == 0x13) {
                cmRfcDisconnectIndSend(&l, CM_RFC_RES_ENDED, reason, 0);
            } else {
                abnormal("cmDmAclCloseSuccessIndHandler", 277);
                cmRfcDisconnectIndSend(&l, CM_RFC_RES_LINK_LOSS, reason, 0);
            }
            cmRfcSlotClear(cm, &l);
        } else if (l.state == rfcConnect_s && cm->rfcVar.connectionPtr == &l) {
            if (cm->rfcVar.connectState == CM_RFC_CLOSE_PENDING) {
                l.linkId = CM_RFC_LINK_NONE;
                cmRfcMuxStep(cm, &l);
            } else if (cm->rfcVar.connectState == CM_RFC_SSP_REPAIR_ESTABLISH) {
                // Stopping also advances the repair id, so a timer message already queued no
                // longer matches.
                cmRepairTimerStop(cm);
                l.linkId = CM_RFC_LINK_NONE;
                cmRfcConnectEnd(cm, CM_RFC_RES_CANCELLED);
            }
        }
    }
}

// Returns true only when the loss ended an operation that was waiting for the mode change; false
// leaves the loss to the caller.
bool cmRfcModeAclLost(CmData *cm, const BdAddr *addr, uint8_t result, uint8_t reason)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!slot || slot->serverChannel == CM_RFC_CHANNEL_NONE || !deviceAddrEqual(&slot->addr, addr))
        return false;
    if (slot->state == rfcConnectInit_s)
        return cmRfcModeChangeFailed(cm, result);
    if (slot->state != rfcReleaseInit_s)
        return false;
    // The DLC went with the ACL: its owner hears of the loss as of a
    // connected link's, and the multiplexer's later close finds no slot.
    if (reason != 0x13)
        abnormal("cmDmAclCloseSuccessIndHandler", 277);
    // The result is the caller's; reason 0x13 only keeps the loss out of the log. Both locks are
    // given back after the clear, because no later step of this release will run.
    cmRfcDisconnectIndSend(slot, result, reason, 0);
    cmRfcSlotClear(cm, slot);
    cmDmLockRelease();
    cmServiceLockRelease();
    return true;
}
