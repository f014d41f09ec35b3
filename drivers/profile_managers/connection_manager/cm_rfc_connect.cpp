// Outgoing RFCOMM connects: the slot, the multiplexer step, parameter and
// port negotiation, the DLC, the re-pairing of a device whose key has gone
// stale, cancelling, and the end of the connect.
#include <algorithm>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_link_mode.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/connection_manager/cm_security.h"
#include "stack/dm/dm_lib.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// Used both to register and to unregister the outgoing security entry; the two calls must agree
// for the second to undo the first.
constexpr uint32_t RFC_PROTOCOL = 1;

// The failure results of RFCOMM that point to a key the peer no longer has.
bool repairCandidate(uint16_t result)
{
    return result == 3 || result == RFC_SECURITY_KEY_MISSING || result == RFC_SECURITY_REFUSED;
}

// Used for the first attempt and again after a re-pairing. The slot has no link id yet, so
// cmRfcStartCfm matches the answer by device address.
void startMux(CmData *cm, theLogicalLink *slot)
{
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_START);
    RfcMuxParams p{};
    p.baud = 0xFF;
    p.maxFrame = CM_RFC_START_FRAME;
    rfcRouteStartReq(&slot->addr, RFC_PSM, &p);
}

// Needs the link id of a multiplexer that is up. After a re-pairing it is called again on the same
// multiplexer, without a new negotiation.
void establish(CmData *cm, theLogicalLink *slot)
{
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_ESTABLISH);
    rfcRouteEstablishReq(slot->linkId, slot->serverChannel, slot->remoteServerChannel);
}

// Only asks for the release: slot, service lock and connectionPtr stay as they are, and the
// connect is not yet ended.
void releaseDlc(CmData *cm, theLogicalLink *slot)
{
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_RELEASING);
    rfcRouteReleaseReq(slot->linkId, slot->serverChannel);
}

void closeMux(CmData *cm, uint8_t mux)
{
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_CLOSING);
    rfcRouteCloseReq(mux);
    // The record is found through its multiplexer number, so the lookup must come before that
    // number is cleared. Its close timer goes too, or it would run out for a multiplexer already
    // closed.
    CmAclRecord *r = cmRfcAclByMux(cm, mux);
    if (r) {
        cmAclRfcMuxSet(r, CM_RFC_LINK_NONE);
        cmRfcMuxTimerDrop(r);
    }
}

// Another slot with another server channel on the multiplexer.
bool muxShared(const CmData *cm, const theLogicalLink *slot)
{
    // Asked when cancelling: closing a shared multiplexer would also take down the other slots'
    // connections.
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (&l != slot && l.serverChannel != CM_RFC_CHANNEL_NONE && l.linkId == slot->linkId)
            return true;
    return false;
}

// cmRfcReconnect: true when a re-pairing is to be tried first.
bool reconnect(CmData *cm, uint16_t result, const BdAddr *addr)
{
    // On true the wait for the re-pairing has begun, and the caller sets the repair state and
    // keeps slot and lock. On false cmRfcResult holds the code to end with, 49 for a key problem
    // or 7 otherwise. A cancelled connect is not re-paired.
    if (repairCandidate(result)) {
        if (!cm->rfcVar.cancelled && cmRepairWanted(cm)) {
            cm->sec.repairAddr = *addr;
            cmRepairTimerStart(cm, addr);
            return true;
        }
        cmRfcResult(cm) = CM_RFC_RES_REPAIR;
        cmSmRepairIndSend(addr);
        return false;
    }
    DLOGE("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmRfcReconnect", 477);
    cmRfcResult(cm) = CM_RFC_RES_CONNECT_FAILED;
    return false;
}

// Shared by both connect requests and reads either message as a CmConnectReq, so the fields used
// here have to agree in the two types. `known` is false when no usable remote channel was found.
void connectRequest(CmData *cm, uint8_t remoteChannel, bool known)
{
    const auto *req = msg<CmConnectReq>(cm);
    // Fails before a slot is taken, so the confirm is filled from the request and nothing has to
    // be undone but the lock.
    if (!known) {
        cmRfcConnectCfmSend(req->queueId, &req->addr, CM_RFC_RES_NO_CHANNEL, CM_RFC_LINK_NONE, req->localServerChannel,
                            req->maxFrameSize, req->portParamsGiven, &req->portParams, CM_RFC_CAUSE_NONE, 0);
        cmServiceLockRelease();
        return;
    }
    theLogicalLink *slot = cmRfcSlotFree(cm);
    if (!slot) {
        cmRfcConnectCfmSend(req->queueId, &req->addr, CM_RFC_RES_NO_SLOT, CM_RFC_LINK_NONE, req->localServerChannel,
                            req->maxFrameSize, req->portParamsGiven, &req->portParams, CM_RFC_CAUSE_NONE, 0);
        cmServiceLockRelease();
        return;
    }
    slot->owner = req->queueId;
    slot->serverChannel = req->localServerChannel;
    slot->remoteServerChannel = remoteChannel;
    slot->addr = req->addr;
    // Held one above the requested size; cmRfcConnectFinish takes the one off again for the
    // confirm, so 1000 is kept as 1001 and reported as 1000 if nothing was negotiated.
    slot->maxFrameWanted = (uint16_t)(req->maxFrameSize + 1);
    slot->connectOption = req->option;
    slot->portParamsGiven = req->portParamsGiven;
    slot->portParams = req->portParams;
    slot->portParamsMask = req->portParams.mask;
    slot->security = req->security;
    cmRfcPolicyCopy(cm, slot);
    cm->rfcVar.connectionPtr = slot;
    cm->rfcConnectAddr = req->addr;
    // Result, cause, cancel flag, next policy step and repair state are shared by all connects.
    // They are reset here so that nothing left from an earlier one decides how this one ends.
    cmRfcResult(cm) = CM_RFC_RES_SUCCESS;
    cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
    cmRfcCauseKind(cm) = 0;
    cm->rfcVar.cancelled = 0;
    cm->rfcVar.policyNext = CM_RFC_POLICY_NONE;
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_IDLE);
    cmRepairReset(cm);
    // Done before the ways part, so the security entry is in place whichever step comes first.
    // cmRfcConnectFinish removes it again if the connect fails.
    dmSendSmRegisterOutgoingReq(&req->addr, RFC_PROTOCOL, remoteChannel, req->security, 0);
    // With links already on the ACL, the mode engine first has to make it active, and the connect
    // goes on in cmRfcModeChangeDone.
    if (cmRfcLinkCount(cm, &req->addr) > 0) {
        CM_STATE_SET(slot->state, rfcConnectInit_s);
        cmRfcModeChangeFirst(cm, slot);
        return;
    }
    // Without links, cached page parameters are written first and cmRfcCachedParamsWritten goes
    // on. The slot stays in rfcConnectInit_s until then, which that function checks.
    if (const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, &req->addr)) {
        CM_STATE_SET(slot->state, rfcConnectInit_s);
        cmDmAclParamsCacheReqSend(CM_KIND_RFC, &req->addr, e->clockOffset, e->pageScanMode, e->pageScanRepMode);
        return;
    }
    CM_STATE_SET(slot->state, rfcConnect_s);
    cmRfcMuxStep(cm, slot);
}

} // namespace

bool cmRfcConnectRunning(const CmData *cm)
{
    // connectionPtr alone does not tell, because accepts and connect-able requests use it as well;
    // the lock's owner shows that it is a connect. Callers may read the slot once this is true.
    return cm->serviceLockHeld &&
           (cm->serviceLockOwner == CM_CONNECT_REQ || cm->serviceLockOwner == CM_CONNECT_EXT_REQ) &&
           cm->rfcVar.connectionPtr != nullptr;
}

void cmConnectReqHandler(CmData *cm)
{
    const auto *req = msg<CmConnectReq>(cm);
    // The remote channel comes from looking up the service handle for this queue and device; 0xFF
    // means that none is known.
    uint8_t channel = cmSdcRemoteServerChannel(cm, req->queueId, &req->addr, req->serviceHandle);
    connectRequest(cm, channel, channel != CM_RFC_CHANNEL_NONE);
}

void cmConnectExtReqHandler(CmData *cm)
{
    const auto *req = msg<CmConnectExtReq>(cm);
    // Here the handle is itself the remote channel, cut to its low byte: 0x0105 would give channel
    // 5. 0 and 0xFF are refused as no channel.
    uint8_t channel = (uint8_t)req->serviceHandle;
    connectRequest(cm, channel, channel != 0 && channel != CM_RFC_CHANNEL_NONE);
}

void cmRfcCachedParamsWritten(CmData *cm)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    // The connect may have ended or moved on while the write was under way. The running test comes
    // first because it also rules out a null slot.
    if (!cmRfcConnectRunning(cm) || slot->state != rfcConnectInit_s)
        return;
    CM_STATE_SET(slot->state, rfcConnect_s);
    cmRfcMuxStep(cm, slot);
}

void cmRfcModeChangeDone(CmData *cm, uint8_t index)
{
    // No slot belongs to the index, so no step can go on; both locks are given back to keep later
    // requests from being stuck.
    if (index >= CM_RFC_SLOTS) {
        cmDmLockRelease();
        cmServiceLockRelease();
        return;
    }
    theLogicalLink *slot = &cm->rfcVar.connectionVar[index];
    // The state alone is not enough: the slot must also be the one the running connect works on.
    if (slot->state == rfcConnectInit_s && cmRfcConnectRunning(cm) && cm->rfcVar.connectionPtr == slot) {
        // A cancel during the mode step only set the flag, since no RFCOMM request was out yet;
        // the connect ends here instead.
        if (cm->rfcVar.cancelled) {
            cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
            cmRfcCauseKind(cm) = 0;
            if (cmRfcLinkCount(cm, &slot->addr) > 0) {
                // The ACL stays active for the other links: the end follows
                // the write that gives them their policy back.
                CM_STATE_SET(slot->state, rfcConnect_s);
                // With the slot moved on to rfcConnect_s, cmRfcLinkPolicyWritten takes the
                // policyNext branch for this write. Left in rfcConnectInit_s, it would come
                // straight back into this function. The DM lock stays held for the write.
                cmRfcResult(cm) = CM_RFC_RES_CANCELLED;
                cm->rfcVar.policyNext = CM_RFC_POLICY_CONNECT_END;
                cmWriteLinkPolicy(cm, &slot->addr, CM_KIND_RFC);
                return;
            }
            // No other link needs its policy back, so there is no write to wait for and the
            // connect finishes directly.
            cmDmLockRelease();
            cmRfcResult(cm) = CM_RFC_RES_CANCELLED;
            cmRfcConnectFinish(cm);
            return;
        }
        // The ACL went away during the mode step. The slot keeps rfcConnectInit_s here, because
        // cmRfcCachedParamsWritten accepts no other state.
        if (!cmAclRecordOf(cm, &slot->addr)) {
            if (const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, &slot->addr)) {
                // The page goes out with the cached parameters; that write
                // continues the connect.
                cmDmLockRelease();
                cmDmAclParamsCacheReqSend(CM_KIND_RFC, &slot->addr, e->clockOffset, e->pageScanMode,
                                          e->pageScanRepMode);
                return;
            }
        }
        CM_STATE_SET(slot->state, rfcConnect_s);
        cmRfcMuxStep(cm, slot);
        cmDmLockRelease();
        return;
    }
    if (slot->state == rfcReleaseInit_s) {
        CM_STATE_SET(slot->state, rfcRelease_s);
        // With an SCO link up its end releases the DLC.
        if (cmScoReleaseFirst(cm, slot->sco))
            return;
        // The service lock stays held while the DLC is being released; only the DM lock, needed
        // for the mode step, is given back.
        rfcRouteReleaseReq(slot->linkId, slot->serverChannel);
        cmDmLockRelease();
        return;
    }
    // The slot is in neither of the two steps any more, so there is nothing to continue and both
    // locks are released.
    cmDmLockRelease();
    cmServiceLockRelease();
}

// Chooses between three ways: start a multiplexer when the device has none, share one that another
// slot uses, or wait for the close of one that nobody uses.
void cmRfcMuxStep(CmData *cm, theLogicalLink *slot)
{
    CmAclRecord *r = cmAclRecordOf(cm, &slot->addr);
    uint8_t mux = r ? cmAclRfcMux(r) : CM_RFC_LINK_NONE;
    if (mux == CM_RFC_LINK_NONE) {
        startMux(cm, slot);
        return;
    }
    // The slot must be in use and belong to the same device. Its frame limit is taken over,
    // because no start confirm will bring one for this slot.
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (&l != slot && l.linkId == mux && l.serverChannel != CM_RFC_CHANNEL_NONE &&
            deviceAddrEqual(&l.addr, &slot->addr)) {
            slot->linkId = mux;
            slot->maxFrameMux = l.maxFrameMux;
            cmRfcParnegStep(cm, slot);
            return;
        }
    // Nothing uses it: its close timer runs; the connect waits for it.
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_CLOSE_PENDING);
}

void cmRfcParnegStep(CmData *cm, theLogicalLink *slot)
{
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_PARNEG);
    RfcPnParams p{};
    // The smaller limit is offered: 1001 wanted on a multiplexer of 1012 gives 1001, on one of 500
    // it gives 500.
    p.maxFrame = std::min(slot->maxFrameWanted, slot->maxFrameMux);
    p.creditFlow = 1;
    p.credits = CM_RFC_INITIAL_CREDITS;
    // Noted for after the connection is up, on top of the 7 in the offer. cmRfcParnegCfm sets it
    // back to 0 if the peer does not take credit flow.
    slot->creditsToGive = CM_RFC_CREDITS_AFTER;
    rfcRouteParnegReq(slot->linkId, slot->serverChannel, slot->remoteServerChannel, &p);
}

void cmRfcStartCfm(CmData *cm)
{
    const auto *cfm = msg<RfcStartCfm>(cm);
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!cmRfcConnectRunning(cm) || slot->state != rfcConnect_s || !deviceAddrEqual(&cfm->addr, &slot->addr))
        return;
    // Not the end of the start: the slot goes on waiting and a further confirm brings the outcome.
    if (cfm->result == RFC_PENDING) {
        CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_START_PENDING);
        return;
    }
    if (cfm->result == RFC_SUCCESS) {
        // The cancel came while the start was running. The multiplexer has just come up for this
        // connect alone, so it is closed again.
        if (cm->rfcVar.cancelled) {
            closeMux(cm, cfm->mux);
            cmRfcConnectEnd(cm, CM_RFC_RES_CANCELLED);
            return;
        }
        slot->linkId = cfm->mux;
        // One below the negotiated size, at most 1012; a size of 0 is kept as 0 instead of
        // wrapping to 65535.
        uint16_t frame = cfm->params.maxFrame ? (uint16_t)(cfm->params.maxFrame - 1) : 0;
        slot->maxFrameMux = std::min<uint16_t>(frame, CM_RFC_MUX_FRAME_MAX);
        CmAclRecord *r = cmAclRecordOf(cm, &slot->addr);
        // Without an ACL record there is nowhere to note the multiplexer. The link id is cleared
        // before the end so that the confirm does not name one that is closing.
        if (!r) {
            closeMux(cm, cfm->mux);
            slot->linkId = CM_RFC_LINK_NONE;
            cmRfcConnectEnd(cm, CM_RFC_RES_ENDED);
            return;
        }
        cmAclRfcMuxSet(r, cfm->mux);
        // Kept on the record for an incoming DLC that later finds the multiplexer up but no other
        // slot on it.
        r->rfcMuxFrame = slot->maxFrameMux;
        cmRfcParnegStep(cm, slot);
        return;
    }
    rfcRouteCloseReq(cfm->mux);
    cmRfcCauseSet(cm, (uint8_t)cfm->result);
    // In this repair state no multiplexer exists, so cmRfcRepairContinue begins again with
    // startMux.
    if (reconnect(cm, cfm->result, &slot->addr)) {
        CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_SSP_REPAIR_START);
        return;
    }
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_CLOSING);
    // A cancel outweighs the failure: the owner is told 60 and not the result reconnect has set.
    cmRfcConnectEnd(cm, cm->rfcVar.cancelled ? (uint8_t)CM_RFC_RES_CANCELLED : cmRfcResult(cm));
}

void cmRfcParnegCfm(CmData *cm)
{
    const auto *cfm = msg<RfcParnegCfm>(cm);
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!cmRfcConnectRunning(cm) || slot->linkId != cfm->mux || slot->serverChannel != cfm->channel ||
        cm->rfcVar.connectState != CM_RFC_PARNEG)
        return;
    // The peer may lower the frame size but not raise it above what was wanted. A cancelled
    // connect takes the same way out, since the DLC has to be released in both cases.
    if (cm->rfcVar.cancelled || cfm->params.maxFrame > slot->maxFrameWanted) {
        releaseDlc(cm, slot);
        return;
    }
    // Again one above the real size: a negotiated 990 is held as 991, and cmRfcConnectFinish
    // reports 990.
    slot->maxFrameWanted = (uint16_t)(cfm->params.maxFrame + 1);
    slot->creditFlow = cfm->params.creditFlow;
    slot->peerCredits = cfm->params.credits;
    if (!slot->creditFlow)
        slot->creditsToGive = 0;
    // connectState stays CM_RFC_PARNEG during the port negotiation, and cmRfcPortnegCfm relies on
    // it to know that the answer is for this connect.
    if (slot->portParamsGiven) {
        rfcRoutePortnegReq(slot->linkId, slot->serverChannel, slot->remoteServerChannel, slot->connectOption,
                           &slot->portParams);
        return;
    }
    establish(cm, slot);
}

// Returns false, with nothing changed, when the confirm does not belong to the running connect, so
// that the caller can treat it as one for an existing connection.
bool cmRfcPortnegCfm(CmData *cm)
{
    const auto *cfm = msg<RfcPortnegCfm>(cm);
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!cmRfcConnectRunning(cm) || slot->state != rfcConnect_s || slot->linkId != cfm->mux ||
        slot->serverChannel != cfm->channel || cm->rfcVar.connectState != CM_RFC_PARNEG)
        return false;
    // The agreed parameters replace the requested ones, so the connect confirm reports what is
    // really in use.
    slot->portParams = cfm->port;
    slot->portParamsMask = cfm->port.mask;
    establish(cm, slot);
    return true;
}

void cmRfcEstablishCfm(CmData *cm)
{
    const auto *cfm = msg<RfcEstablishCfm>(cm);
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!cmRfcConnectRunning(cm) || slot->linkId != cfm->mux || slot->serverChannel != cfm->channel)
        return;
    if (cfm->result == RFC_SUCCESS) {
        if (cm->rfcVar.cancelled && cm->rfcVar.connectState == CM_RFC_ESTABLISH) {
            releaseDlc(cm, slot);
            return;
        }
        CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_CONNECTED);
        cmRfcResult(cm) = CM_RFC_RES_SUCCESS;
        // The owner is not told yet: the policy write runs first and cmRfcLinkPolicyWritten
        // finishes the connect.
        cmRfcLinkPolicyWrite(cm, &slot->addr, CM_RFC_POLICY_CONNECTED);
        return;
    }
    cmRfcCauseSet(cm, (uint8_t)cfm->result);
    // The multiplexer is still up and the slot keeps its link id, so after the re-pairing only the
    // DLC has to be asked for again.
    if (reconnect(cm, cfm->result, &slot->addr)) {
        CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_SSP_REPAIR_ESTABLISH);
        return;
    }
    // The link id is cleared before the multiplexer is checked, or this failed slot would still
    // count as its user. It also keeps the confirm from naming a link.
    uint8_t mux = slot->linkId;
    slot->linkId = CM_RFC_LINK_NONE;
    cmRfcMuxUnused(cm, mux);
    cmRfcConnectEnd(cm, cm->rfcVar.cancelled ? (uint8_t)CM_RFC_RES_CANCELLED : cmRfcResult(cm));
}

// The connect state says where the failure came and so where to take up again. In any other state
// the answer is ignored.
void cmRfcRepairContinue(CmData *cm, uint8_t repaired)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!cmRfcConnectRunning(cm) || slot->state != rfcConnect_s)
        return;
    if (cm->rfcVar.connectState == CM_RFC_SSP_REPAIR_START) {
        if (repaired) {
            startMux(cm, slot);
            return;
        }
        // The start never brought up a multiplexer, so there is none to give back; the cause is
        // set and the connect ends with result 49.
        cmRfcCauseSet(cm, RFC_SECURITY_KEY_MISSING);
        cmRfcConnectEnd(cm, CM_RFC_RES_REPAIR);
        return;
    }
    if (cm->rfcVar.connectState == CM_RFC_SSP_REPAIR_ESTABLISH) {
        if (repaired) {
            establish(cm, slot);
            return;
        }
        // Here the multiplexer is up and has to be given back as after a failed establish. The
        // cause noted by cmRfcEstablishCfm stays in place for the confirm.
        uint8_t mux = slot->linkId;
        slot->linkId = CM_RFC_LINK_NONE;
        cmRfcMuxUnused(cm, mux);
        cmRfcConnectEnd(cm, CM_RFC_RES_REPAIR);
    }
}

void cmCancelConnectReqHandler(CmData *cm)
{
    const auto *req = msg<CmCancelConnectReq>(cm);
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    // Owner, local channel, address and state must all match, so that a late cancel does not hit
    // the next connect under the lock.
    bool running = cmRfcConnectRunning(cm) && slot->owner == req->queueId &&
                   slot->serverChannel == req->localServerChannel && deviceAddrEqual(&slot->addr, &req->addr) &&
                   (slot->state == rfcConnectInit_s || slot->state == rfcConnect_s);
    if (!running) {
        // The connect may still be waiting in the save queue, under either of its two request
        // types. If one is taken out, it is confirmed as cancelled with default values; if none is
        // found, no confirm is sent.
        uint8_t tag = 0;
        if (cmServiceSavePurge(cm, CM_CONNECT_REQ, req->queueId, &req->addr, req->localServerChannel, 0, &tag) ||
            cmServiceSavePurge(cm, CM_CONNECT_EXT_REQ, req->queueId, &req->addr, req->localServerChannel, 0, &tag))
            cmRfcConnectCfmSend(req->queueId, &req->addr, CM_RFC_RES_CANCELLED, CM_RFC_LINK_NONE,
                                req->localServerChannel, CM_RFC_MUX_FRAME_MAX, 0, nullptr, CM_RFC_CAUSE_NONE, 0);
        return;
    }
    // The flag alone is enough in the states not listed below, such as a mode step or a pending
    // start: the handler of the next event sees it and ends the connect.
    cm->rfcVar.cancelled = 1;
    switch (cm->rfcVar.connectState) {
    case CM_RFC_START:
        // Paging can be called off only while the ACL does not exist yet. The connect itself ends
        // when the start confirm comes.
        if (cm->version >= 2 && !cmAclRecordOf(cm, &slot->addr))
            dmSendCreateConnectionCancelReq(&slot->addr);
        break;
    // No RFCOMM request is out while waiting for the old multiplexer to close, so no confirm would
    // come and the connect is ended at once.
    case CM_RFC_CLOSE_PENDING:
        CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_IDLE);
        cmRfcConnectEnd(cm, CM_RFC_RES_CANCELLED);
        break;
    case CM_RFC_SSP_REPAIR_START:
        // Stopping the wait also moves the repair id on, so an answer still under way no longer
        // matches. The causes of the first failure are cleared, and the connect ends here because
        // nothing else is outstanding.
        cmRepairTimerStop(cm);
        cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
        cmRfcCauseKind(cm) = 0;
        cmRfcConnectEnd(cm, CM_RFC_RES_REPAIR);
        break;
    case CM_RFC_SSP_REPAIR_ESTABLISH:
        // Beyond the repair wait, this state is like the two below it: the multiplexer is up and
        // has to be closed or left to its other users.
        cmRepairTimerStop(cm);
        [[fallthrough]];
    case CM_RFC_PARNEG:
    case CM_RFC_ESTABLISH:
        if (!muxShared(cm, slot))
            closeMux(cm, slot->linkId);
        else
            releaseDlc(cm, slot);
        break;
    default:
        break;
    }
}

void cmRfcLinkPolicyWritten(CmData *cm)
{
    // Taken out and cleared before acting on it, because the steps called below may note a new one
    // for the next write.
    uint8_t next = cm->rfcVar.policyNext;
    cm->rfcVar.policyNext = CM_RFC_POLICY_NONE;
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (next == CM_RFC_POLICY_RELEASE_END) {
        cmDmLockRelease();
        // A release whose multiplexer closed meanwhile has ended and let the
        // lock go already (the running slot may be another request's now):
        // only the links left on the ACL are asked for their modes again.
        if (slot && slot->state == rfcRelease_s)
            cmRfcReleaseFinish(cm, slot);
        else
            cmModePendingReissue(cm, &static_cast<const DmWriteLinkPolicyCfm *>(cm->recvMsgP)->addr);
        return;
    }
    if (slot && (slot->state == rfcConnectInit_s || slot->state == rfcReleaseInit_s)) {
        // The mode engine kept the ACL active for the slot's own step.
        cmRfcModeChangeDone(cm, cmRfcSlotIndex(cm, slot));
        return;
    }
    // The write ran under the DM lock; the channel's own step goes on under
    // the service lock alone.
    cmDmLockRelease();
    // The slot was ended while the write ran; only the service lock is left to give back.
    if (!slot) {
        cmServiceLockRelease();
        return;
    }
    switch (next) {
    case CM_RFC_POLICY_ACCEPT_END:
        cmRfcAcceptEnd(cm, slot, CM_RFC_RES_SUCCESS);
        return;
    case CM_RFC_POLICY_CONNECTED:
        // The cancel came during the write, when the DLC was already up. It is released again
        // instead of being reported as connected.
        if (cm->rfcVar.cancelled) {
            releaseDlc(cm, slot);
            return;
        }
        cmRfcConnectFinish(cm);
        return;
    case CM_RFC_POLICY_CONNECT_END:
        // The failed connect's write left the ACL active: the other links
        // get the low-power mode they asked for back.
        if (cmRfcResult(cm) != CM_RFC_RES_SUCCESS)
            cmModePendingReissue(cm, &slot->addr);
        cmRfcConnectFinish(cm);
        return;
    default:
        // No follow-up was noted for this write, so the service lock is released rather than left
        // held with nothing to end it.
        cmServiceLockRelease();
        return;
    }
}

// Ends the connect with a result, at once or after a policy write when other links share the ACL.
// On the second way the slot and the service lock are still in use after the return.
void cmRfcConnectEnd(CmData *cm, uint8_t result)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!slot)
        return;
    // Stored rather than passed on, because cmRfcConnectFinish may run only after the write and
    // reads it from there.
    cmRfcResult(cm) = result;
    if (cmRfcLinkCount(cm, &slot->addr) > 0) {
        cmRfcLinkPolicyWrite(cm, &slot->addr, CM_RFC_POLICY_CONNECT_END);
        return;
    }
    cmRfcConnectFinish(cm);
}

void cmRfcConnectFinish(CmData *cm)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (!slot)
        return;
    uint8_t result = cmRfcResult(cm);
    cmDmClockOffsetCacheReqSend(&slot->addr);
    // On success the causes are replaced by none, so those of a first attempt that was repaired do
    // not show up in the confirm.
    uint16_t cause = result == CM_RFC_RES_SUCCESS ? CM_RFC_CAUSE_NONE : cmRfcCause(cm);
    uint8_t kind = result == CM_RFC_RES_SUCCESS ? 0 : cmRfcCauseKind(cm);
    // Reads owner, address and port parameters from the slot, so it comes before the slot can be
    // cleared. It also precedes cmRfcDataConnected, so the owner hears of the connection before
    // its data.
    cmRfcConnectCfmSend(slot->owner, &slot->addr, result, slot->linkId, slot->serverChannel,
                        (uint16_t)(slot->maxFrameWanted - 1), slot->portParamsGiven, &slot->portParams, cause, kind);
    cm->rfcVar.connectionPtr = nullptr;
    if (result == CM_RFC_RES_SUCCESS) {
        CM_STATE_SET(slot->state, rfcConnected_s);
        cmRfcDataConnected(cm, slot);
    } else {
        // Undoes the registration made in connectRequest. Address and remote channel are read from
        // the slot, hence before the clear.
        dmSendSmUnregisterOutgoingReq(&slot->addr, RFC_PROTOCOL, slot->remoteServerChannel);
        cmRfcSlotClear(cm, slot);
    }
    cm->rfcVar.cancelled = 0;
    CM_STATE_SET(cm->rfcVar.connectState, CM_RFC_IDLE);
    cmRepairReset(cm);
    // Comes last: the next request uses the same cancel flag, connect state and connectionPtr,
    // which must be reset before it can have the lock.
    cmServiceLockRelease();
}
