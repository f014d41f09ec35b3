// RFCOMM server channels and connect-able channels: registering a channel,
// waiting for the peer with an accept timer, and the incoming multiplexer
// start and DLC up to the end of the accept.
#include <algorithm>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_accept_mode.h"
#include "drivers/profile_managers/connection_manager/cm_dm_side.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "core/dovra_log.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// Parks the message now being handled in the service save queue. Clearing recvMsgP marks that the
// queue owns it from here, so callers return at once and read no more of the indication.
void save(CmData *cm)
{
    msgSaveQueuePut(&cm->serviceSaveQueue, CLASS_RFCOMM, cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

// A waiting slot is known by its link id 0xFE, not by its state: once the scan step has ended the
// state is idle_s, and a slot whose timer ran out still counts as waiting until it is
// unregistered.
theLogicalLink *waitingSlot(CmData *cm, uint8_t channel)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.linkId == CM_RFC_LINK_WAITING && l.serverChannel == channel)
            return &l;
    return nullptr;
}

// The channel test leaves out free slots. The slot found lends its address and frame limit to a
// further DLC on the same multiplexer.
theLogicalLink *otherSlotOnMux(CmData *cm, uint8_t mux, const theLogicalLink *self)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (&l != self && l.serverChannel != CM_RFC_CHANNEL_NONE && l.linkId == mux)
            return &l;
    return nullptr;
}

// An accept in its final state still waits for the scan or policy step and uses the single
// connectionPtr, result and cause, so a second DLC on that multiplexer has to wait for its end.
bool finalOnMux(const CmData *cm, uint8_t mux)
{
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.linkId == mux && l.state == rfcConnectAcceptFinal_s)
            return true;
    return false;
}

// The lock owner must be tested too, since connects and other requests hold the same lock.
// startHandled sets acceptMux back to 0xFF, after which this is false for the multiplexer.
bool lockHeldForMux(const CmData *cm, uint8_t mux)
{
    return cm->serviceLockHeld && cm->serviceLockOwner == CM_RFC_LOCK_ACCEPT && cm->rfcVar.acceptMux == mux;
}

void acceptTimeout(uint16_t index, void *);

// Zero seconds means no timer, so the channel waits without limit. The timer carries the slot's
// index, which acceptTimeout checks and turns back into the slot.
void armAcceptTimer(CmData *cm, theLogicalLink *slot, uint16_t seconds)
{
    if (seconds == 0)
        return;
    // The cap keeps the microseconds inside 32 bits: 2000 s gives 2,000,000,000, while an uncapped
    // 65535 s would wrap around.
    uint32_t s = std::min<uint32_t>(seconds, CM_RFC_ACCEPT_MAX_S);
    slot->acceptTimer = sched_add_timer(s * 1000000u, acceptTimeout, cmRfcSlotIndex(cm, slot), nullptr);
    slot->acceptTimerArmed = 1;
}

// May be called for a slot without a timer or whose timer has fired, because acceptTimeout sets
// the id back to TIMER_ID_NONE before anything else.
void acceptTimerCancel(theLogicalLink *slot)
{
    if (slot->acceptTimer != TIMER_ID_NONE)
        sched_cancel_timer(slot->acceptTimer, nullptr, nullptr);
    slot->acceptTimer = TIMER_ID_NONE;
    slot->acceptTimerArmed = 0;
}

// Runs from the scheduler without taking the service lock, so it ends nothing itself: it marks the
// slot and leaves the confirm and the freeing to the steps that run under the lock.
void acceptTimeout(uint16_t index, void *)
{
    CmData *cm = cmData;
    if (!cm || index >= CM_RFC_SLOTS)
        return;
    theLogicalLink *slot = &cm->rfcVar.connectionVar[index];
    slot->acceptTimer = TIMER_ID_NONE;
    slot->acceptTimerArmed = 0;
    // The link id changes as soon as a DLC takes the slot or a cancel begins, so a timer that
    // fires after that has nothing to expire.
    if (slot->linkId != CM_RFC_LINK_WAITING)
        return;
    // With no incoming start running, the slot is marked and its unregistering asked for.
    // cmUnregisterReqHandler looks for exactly this state, so it has to be set first.
    if (cm->rfcVar.startCount == 0) {
        CM_STATE_SET(slot->state, rfcCancelTimer_s);
        cmRfcUnregisterReqSend(slot->serverChannel);
        return;
    }
    // While a start is running the peer may be about to open this very channel. The expiry is only
    // noted, the slot can still be taken, and cmRfcExpiriesRun deals with it once the count is
    // back at zero.
    CM_STATE_SET(slot->state, rfcTimeOut_s);
    cm->rfcVar.expiryPending = 1;
}

// The incoming start is handled no more: count, expiries, lock.
void startHandled(CmData *cm)
{
    // The count has to fall before cmRfcExpiriesRun, which does nothing while a start is counted.
    // The service lock is still held on return; the callers release it next.
    if (cm->rfcVar.startCount)
        cm->rfcVar.startCount--;
    cm->rfcVar.acceptMux = CM_RFC_LINK_NONE;
    cmRfcExpiriesRun(cm);
}

// A DLC with no waiting slot on a multiplexer the CM held the lock for.
void noSlotForMux(CmData *cm, uint8_t mux, const CmAclRecord *r)
{
    // Without the lock for this multiplexer there is no counted start to finish, and releasing
    // would give away somebody else's lock.
    if (!lockHeldForMux(cm, mux))
        return;
    // The incoming indication needs both a queue to go to and the ACL record that holds the peer's
    // address.
    if (cm->rfcVar.incomingQueue != QUEUE_ID_NONE && r)
        cmRfcIncomingIndSend(cm->rfcVar.incomingQueue, &r->addr);
    startHandled(cm);
    cmServiceLockRelease();
}

// The waiting slot for the channel becomes the running accept on the
// multiplexer, or null when the message has to wait (saved) or has no slot.
enum class Take { SLOT, SAVED, NONE };

// Either the lock is already held for this multiplexer, which makes this the first DLC after its
// start, or it is free and the DLC comes on a multiplexer that is already up. In both cases a
// returned SLOT means that the lock is held and the slot is the running accept.
Take takeWaiting(CmData *cm, uint8_t mux, uint8_t channel, theLogicalLink **out)
{
    theLogicalLink *slot = waitingSlot(cm, channel);
    // Tested before the missing slot: while another step holds the lock the message is saved even
    // if no slot waits now, and the slot is looked up afresh when the message is handled again.
    if (cm->serviceLockHeld && !lockHeldForMux(cm, mux)) {
        save(cm);
        return Take::SAVED;
    }
    if (!slot)
        return Take::NONE;
    if (lockHeldForMux(cm, mux)) {
        if (finalOnMux(cm, mux)) {
            save(cm);
            return Take::SAVED;
        }
        slot->linkId = mux;
        CmAclRecord *r = cmRfcAclByMux(cm, mux);
        if (r)
            slot->addr = r->addr;
        // cmRfcStartCompleteInd left the frame limit of the new multiplexer in acceptMuxFrame.
        slot->maxFrameMux = cm->rfcVar.acceptMuxFrame;
        cm->rfcVar.acceptShared = 0;
    } else {
        // A further DLC on a multiplexer that is already up.
        theLogicalLink *other = otherSlotOnMux(cm, mux, slot);
        CmAclRecord *r = cmRfcAclByMux(cm, mux);
        // The slot needs the peer's address, from a neighbour slot or the ACL record. With
        // neither, the DLC is turned down before the lock is taken, so noSlotForMux has nothing to
        // release.
        if (!other && !r)
            return Take::NONE;
        cmServiceLockTake(cm, CM_RFC_LOCK_ACCEPT);
        cm->rfcVar.acceptMux = mux;
        // Counted like a real multiplexer start, because cmRfcAcceptEnd takes one off again
        // through startHandled. Meanwhile accept timers that run out are only noted.
        cm->rfcVar.startCount++;
        slot->linkId = mux;
        slot->addr = other ? other->addr : r->addr;
        slot->maxFrameMux = other ? other->maxFrameMux : r->rfcMuxFrame;
        // Remembered for cmRfcEstablishInd, which gives the whole credit amount at once when
        // another slot shares the multiplexer.
        cm->rfcVar.acceptShared = other != nullptr;
    }
    // Leaving the waiting or timed-out state also calls off an expiry: cmRfcExpiriesRun and
    // cmUnregisterReqHandler look for their own states and pass this slot by.
    CM_STATE_SET(slot->state, rfcConnectAccept_s);
    cm->rfcVar.connectionPtr = slot;
    // Result and cause are shared by all connects and accepts. Left as they were, an older failure
    // would make cmRfcScanEnableDone end this accept as failed.
    cmRfcResult(cm) = CM_RFC_RES_SUCCESS;
    cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
    cmRfcCauseKind(cm) = 0;
    *out = slot;
    return Take::SLOT;
}

// A close pending on the multiplexer is called off by a new DLC on it.
void closeCalledOff(CmData *cm, uint8_t mux)
{
    // A timer id on the ACL record is the sign that a close is pending; without one there is
    // nothing to call off.
    CmAclRecord *r = cmRfcAclByMux(cm, mux);
    if (!r || r->rfcTimer == TIMER_ID_NONE)
        return;
    cmRfcMuxTimerDrop(r);
    cmRfcCloseWaiterTakes(cm, r);
}

// The accept a DLC indication belongs to: the running one on its channel
// and multiplexer, or a waiting slot taken now (a DLC may come without a
// parameter negotiation). A close pending on the multiplexer is called off.
Take acceptSlot(CmData *cm, uint8_t mux, uint8_t channel, theLogicalLink **slot)
{
    // Done before the slot is looked up, so the pending close is called off even when the message
    // is then saved or finds no slot.
    closeCalledOff(cm, mux);
    theLogicalLink *s = cm->rfcVar.connectionPtr;
    // After a parameter negotiation has taken the slot, the establish indication finds it here.
    // Without one it falls through to takeWaiting. A slot already in its final state does not
    // match.
    if (s && s->state == rfcConnectAccept_s && s->linkId == mux && s->serverChannel == channel) {
        *slot = s;
        return Take::SLOT;
    }
    return takeWaiting(cm, mux, channel, slot);
}

} // namespace

// ---- server channels --------------------------------------------------------------------

void cmRegisterReqHandler(CmData *cm)
{
    // Gives out a channel from the pool when one is free, and otherwise has RFCOMM register a new
    // one. In that second case the service lock stays held until cmRfcRegisterCfm, which is why
    // one registerRequester field is enough.
    auto *req = msg<CmRegisterReq>(cm);
    cm->rfcVar.registerRequester = req->queueId;
    cmServiceUuidsIndSend(req->uuids, req->count);
    // The UUID list has gone on with the indication, so the request gives up its pointer to it.
    req->uuids = nullptr;
    // The pool holds byte pairs of channel number and in-use flag: pair 3 lies in bytes 6 and 7. A
    // pair with a number but no flag is a channel RFCOMM already knows, which can be handed out
    // again without asking it.
    uint8_t *pool = cm->rfcVar.channelPool;
    for (uint8_t i = 0; pool && i < cm->rfcVar.poolCapacity; ++i)
        if (pool[2 * i] != CM_RFC_CHANNEL_NONE && !pool[2 * i + 1]) {
            pool[2 * i + 1] = 1;
            cmRfcRegisterCfmSend(req->queueId, pool[2 * i], CM_RFC_RES_SUCCESS);
            cmServiceLockRelease();
            return;
        }
    rfcRouteRegisterReq();
}

void cmRfcRegisterCfm(CmData *cm)
{
    // A confirm that no running register request waits for is dropped, since the lock then belongs
    // to another step.
    if (!cm->serviceLockHeld || cm->serviceLockOwner != CM_REGISTER_REQ)
        return;
    const auto *cfm = msg<RfcRegisterCfm>(cm);
    QueueId q = cm->rfcVar.registerRequester;
    if (!cfm->accepted) {
        cmRfcRegisterCfmSend(q, CM_RFC_CHANNEL_NONE, CM_RFC_RES_REGISTER_REFUSED);
        cmServiceLockRelease();
        return;
    }
    uint8_t cap = cm->rfcVar.poolCapacity;
    uint8_t *pool = cm->rfcVar.channelPool;
    uint8_t i = 0;
    while (i < cap && pool[2 * i] != CM_RFC_CHANNEL_NONE)
        ++i;
    // The capacity is a uint8_t, so the pool grows only while 30 more still fit: from 210 it goes
    // to 240, and at 240 it stays.
    if (i == cap && cap <= 0xFF - CM_RFC_POOL_STEP) {
        // 30 free pairs at first, 30 more each time it is full.
        auto *grown = static_cast<uint8_t *>(sched_alloc(2u * (cap + CM_RFC_POOL_STEP)));
        // There is no pool before the first channel, so there is nothing to copy then.
        if (pool)
            std::copy(pool, pool + 2 * cap, grown);
        for (uint8_t k = cap; k < cap + CM_RFC_POOL_STEP; ++k) {
            grown[2 * k] = CM_RFC_CHANNEL_NONE;
            grown[2 * k + 1] = 0;
        }
        pfree(pool);
        cm->rfcVar.channelPool = pool = grown;
        cm->rfcVar.poolCapacity = cap = (uint8_t)(cap + CM_RFC_POOL_STEP);
    }
    // After growing, i still holds the old capacity, which is the first new pair: going from 30 to
    // 60 pairs, the channel lands in pair 30, bytes 60 and 61.
    if (i < cap) {
        pool[2 * i] = cfm->channel;
        pool[2 * i + 1] = 1;
    }
    cmRfcRegisterCfmSend(q, cfm->channel, CM_RFC_RES_SUCCESS);
    cmServiceLockRelease();
}

// Only the in-use flag is cleared. The number stays in its pair, so the next cmRegisterReqHandler
// can give the channel out again.
void cmFreeServerChannelReqHandler(CmData *cm)
{
    uint8_t ch = msg<CmServerChannelReq>(cm)->serverChannel;
    uint8_t *pool = cm->rfcVar.channelPool;
    for (uint8_t i = 0; pool && i < cm->rfcVar.poolCapacity; ++i)
        if (pool[2 * i] == ch)
            pool[2 * i + 1] = 0;
}

// ---- connect-able channels ----------------------------------------------------------------

void cmConnectAbleReqHandler(CmData *cm)
{
    const auto *req = msg<CmConnectAbleReq>(cm);
    // One waiting slot per server channel, or an incoming DLC could not be matched to one owner. A
    // channel that is already connected has a real link id and may be made connect-able again.
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.serverChannel == req->serverChannel && l.linkId == CM_RFC_LINK_WAITING) {
            // The refusal is built on a copy carrying the new requester's values, so the slot that
            // is really waiting keeps its own owner and frame size.
            theLogicalLink refused = l;
            refused.owner = req->queueId;
            refused.maxFrameWanted = (uint16_t)(req->maxFrameSize + 1);
            cmRfcConnectAbleCfmSend(&refused, CM_RFC_RES_ALREADY_ABLE, CM_RFC_CAUSE_NONE, 0);
            cmServiceLockRelease();
            return;
        }
    theLogicalLink *slot = cmRfcSlotFree(cm);
    if (!slot) {
        theLogicalLink refused{};
        refused.owner = req->queueId;
        // In the zeroed slot the link id would read as multiplexer 0, so it is set to the value
        // for none.
        refused.linkId = CM_RFC_LINK_NONE;
        refused.serverChannel = req->serverChannel;
        refused.maxFrameWanted = (uint16_t)(req->maxFrameSize + 1);
        cmRfcConnectAbleCfmSend(&refused, CM_RFC_RES_NO_SLOT, CM_RFC_CAUSE_NONE, 0);
        cmServiceLockRelease();
        return;
    }
    CM_STATE_SET(slot->state, rfcConnectAble_s);
    slot->linkId = CM_RFC_LINK_WAITING;
    slot->serverChannel = req->serverChannel;
    slot->owner = req->queueId;
    slot->classBits = req->classBits;
    // Held one above the size asked for: 1000 becomes 1001. cmRfcParnegInd uses this value as one
    // of its upper limits.
    slot->maxFrameWanted = (uint16_t)(req->maxFrameSize + 1);
    slot->security = req->security;
    cmRfcPolicyCopy(cm, slot);
    cm->rfcVar.connectionPtr = slot;
    // Kept aside because the accept timer starts only when the scan step has ended, so that step
    // does not eat into the owner's waiting time.
    cm->rfcVar.acceptTimeout = req->acceptTimeout;
    cm->rfcVar.ableIndex = cmRfcSlotIndex(cm, slot);
    // The security controller is told of the channel and its security before the scan step is
    // asked for, ahead of the point where a peer could reach it. The lock is held until
    // cmRfcScanEnableDone.
    sched_post_message(scQueue, SC_PRIM, scBuildRegisterReq(cmQueue, req->serverChannel, 1, 1, req->security));
    cmScanEnableReqSend(CM_KIND_RFC);
}

void cmCancelConnectAbleReqHandler(CmData *cm)
{
    const auto *req = msg<CmCancelConnectAbleReq>(cm);
    theLogicalLink *slot = waitingSlot(cm, req->serverChannel);
    if (!slot) {
        cmResultCfmSend(req->queueId, CM_CANCEL_CONNECT_ABLE_CFM, 13);
        cmServiceLockRelease();
        return;
    }
    cm->rfcVar.connectionPtr = slot;
    // Taking away the waiting mark first keeps an incoming DLC from taking the slot during the
    // scan step, and an accept timer that fires meanwhile finds nothing to do.
    slot->linkId = CM_RFC_LINK_NONE;
    CM_STATE_SET(slot->state, rfcCancelConnectAble_s);
    cmScanEnableReqSend(CM_KIND_RFC);
}

void cmUnregisterReqHandler(CmData *cm)
{
    uint8_t ch = msg<CmServerChannelReq>(cm)->serverChannel;
    // The state is tested as well as the channel: if a DLC took the slot after its timer ran out,
    // the request finds no match and only gives the lock back.
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.serverChannel == ch && l.state == rfcCancelTimer_s) {
            l.linkId = CM_RFC_LINK_NONE;
            cm->rfcVar.connectionPtr = &l;
            cmScanEnableReqSend(CM_KIND_RFC);
            return;
        }
    cmServiceLockRelease();
}

void cmRfcExpiriesRun(CmData *cm)
{
    // Called each time a start is finished with; as long as another one is counted, the noted
    // expiries keep waiting.
    if (!cm->rfcVar.expiryPending || cm->rfcVar.startCount)
        return;
    cm->rfcVar.expiryPending = 0;
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.state == rfcTimeOut_s) {
            CM_STATE_SET(l.state, rfcCancelTimer_s);
            cmRfcUnregisterReqSend(l.serverChannel);
        }
}

// The connect-able request ends without a connection: answered, slot freed.
void cmRfcConnectAbleEnd(CmData *cm, theLogicalLink *slot, uint8_t result, uint16_t cause)
{
    // The confirm and the deregistering read the owner and channel from the slot, so they come
    // before it is cleared.
    cmRfcConnectAbleCfmSend(slot, result, cause, cause == CM_RFC_CAUSE_NONE ? 0 : cmRfcCauseKind(cm));
    cmRfcScDeregister(slot->serverChannel);
    cmRfcSlotClear(cm, slot);
    cmServiceLockRelease();
}

// Ends an accept either way and gives back the service lock. On success the owner gets the confirm
// before cmRfcDataConnected lets held indications and data go on, so data does not overtake it.
void cmRfcAcceptEnd(CmData *cm, theLogicalLink *slot, uint8_t result)
{
    uint16_t cause = result == CM_RFC_RES_SUCCESS ? CM_RFC_CAUSE_NONE : cmRfcCause(cm);
    cmRfcConnectAbleCfmSend(slot, result, cause, result == CM_RFC_RES_SUCCESS ? 0 : cmRfcCauseKind(cm));
    if (cm->rfcVar.connectionPtr == slot)
        cm->rfcVar.connectionPtr = nullptr;
    bool ownsLock = cm->serviceLockOwner == CM_RFC_LOCK_ACCEPT;
    if (result == CM_RFC_RES_SUCCESS) {
        CM_STATE_SET(slot->state, rfcConnected_s);
        cmRfcDataConnected(cm, slot);
    } else {
        // Clearing sets the link id to 0xFF, so the multiplexer is noted first. It is checked for
        // being unused only after the clear, when this slot no longer counts as a user of it.
        uint8_t mux = slot->linkId;
        cmRfcScDeregister(slot->serverChannel);
        cmRfcSlotClear(cm, slot);
        cmRfcMuxUnused(cm, mux);
    }
    // Balances the count raised when the lock was taken for the accept; under another owner there
    // is no start to take off.
    if (ownsLock)
        startHandled(cm);
    cmServiceLockRelease();
}

// The scan-enable step asked for by the running slot ended.
void cmRfcScanEnableDone(CmData *cm, uint8_t status)
{
    // The answer names no slot, so the running slot's state tells which step had asked. If the
    // slot has gone meanwhile, only the lock is left to give back.
    theLogicalLink *slot = cm ? cm->rfcVar.connectionPtr : nullptr;
    if (!slot) {
        cmServiceLockRelease();
        return;
    }
    switch (slot->state) {
    case rfcConnectAble_s:
        if (status != 0) {
            cmRfcCauseKind(cm) = 0;
            cmRfcConnectAbleEnd(cm, slot, CM_RFC_RES_SCAN_FAILED, status);
            return;
        }
        // The slot goes back to idle_s but is not free: its link id 0xFE and its channel keep it
        // taken and let an incoming DLC find it.
        CM_STATE_SET(slot->state, idle_s);
        armAcceptTimer(cm, slot, cm->rfcVar.acceptTimeout);
        cm->rfcVar.connectionPtr = nullptr;
        cmServiceLockRelease();
        return;
    case rfcConnectAccept_s:
    case rfcConnectAcceptFinal_s:
        // takeWaiting set the result to success, so any other value was written while the accept
        // was running.
        if (cmRfcResult(cm) != CM_RFC_RES_SUCCESS) {
            DLOGE("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmWriteScanEnableRfcCompleteHandler", 190);
            cmRfcAcceptEnd(cm, slot, CM_RFC_RES_CONNECT_FAILED);
            return;
        }
        // With no other link to the device the policy is written first, and cmRfcLinkPolicyWritten
        // then ends the accept. With other links the ACL's present mode is noted instead and the
        // accept ends here.
        if (cmRfcLinkCount(cm, &slot->addr) == 0) {
            cmRfcLinkPolicyWrite(cm, &slot->addr, CM_RFC_POLICY_ACCEPT_END);
            return;
        }
        slot->linkMode = cmAcceptModeNote(cm, &slot->addr, &slot->lp);
        cmRfcAcceptEnd(cm, slot, CM_RFC_RES_SUCCESS);
        // The slot is kept on success, so its link id and channel are still valid. The change to
        // active mode is posted as a request of its own because the lock has just been given back.
        if (slot->linkMode != CM_LINK_MODE_ACTIVE)
            sched_post_message(cmQueue, CM_PRIM,
                               cmBuildRfcModeChangeReq(slot->linkId, slot->serverChannel, CM_LINK_MODE_ACTIVE));
        return;
    case rfcCancelConnectAble_s:
        // The cancel request left the timer running; it has to go before the slot is cleared and
        // can be used for another channel.
        acceptTimerCancel(slot);
        cmResultCfmSend(slot->owner, CM_CANCEL_CONNECT_ABLE_CFM, CM_RFC_RES_SUCCESS);
        cmRfcScDeregister(slot->serverChannel);
        cmRfcSlotClear(cm, slot);
        cmServiceLockRelease();
        return;
    case rfcTimeOut_s:
    case rfcCancelTimer_s:
        cmRfcCauseKind(cm) = 0;
        cmRfcConnectAbleEnd(cm, slot, CM_RFC_RES_ACCEPT_TIMEOUT, CM_RFC_CAUSE_NONE);
        return;
    default:
        cmServiceLockRelease();
        return;
    }
}

// ---- incoming multiplexer ---------------------------------------------------------------

void cmRfcStartInd(CmData *cm)
{
    const auto *ind = msg<RfcStartInd>(cm);
    RfcMuxParams params = ind->params;
    // The peer's offer is taken up to 1013, so a peer offering 2000 is answered with 1013 and one
    // offering 500 with 500.
    params.maxFrame = std::min<uint16_t>(params.maxFrame, CM_RFC_START_FRAME);
    if (cm->serviceLockHeld) {
        // A start for the multiplexer the lock is already held for is accepted again without being
        // counted twice, as it will be taken off only once.
        if (lockHeldForMux(cm, ind->mux)) {
            rfcRouteStartRes(ind->mux, 1, &params);
            return;
        }
        cm->rfcVar.startSaved = 1;
        save(cm);
        return;
    }
    cmServiceLockTake(cm, CM_RFC_LOCK_ACCEPT);
    cm->rfcVar.acceptMux = ind->mux;
    cm->rfcVar.startCount++;
    CmAclRecord *r = cmAclRecordOf(cm, &ind->addr);
    if (!r) {
        // RFCOMM drops a refused multiplexer without a completion.
        rfcRouteStartRes(ind->mux, 0, &params);
        startHandled(cm);
        cmServiceLockRelease();
        return;
    }
    // The record has to carry the multiplexer from here on, since the later indications find the
    // device by it. A close timer left from an earlier multiplexer is dropped so that it cannot
    // close the new one.
    cmAclRfcMuxSet(r, ind->mux);
    cmAclRfcDlcSet(r, CM_RFC_CHANNEL_NONE);
    cmRfcMuxTimerDrop(r);
    // The lock stays held after the answer: it is released when the start fails, when a DLC finds
    // no waiting slot, or when the accept ends.
    rfcRouteStartRes(ind->mux, 1, &params);
}

void cmRfcStartCompleteInd(CmData *cm)
{
    const auto *ind = msg<RfcStartCompleteInd>(cm);
    if (!lockHeldForMux(cm, ind->mux))
        return;
    CmAclRecord *r = cmRfcAclByMux(cm, ind->mux);
    if (ind->result != RFC_SUCCESS) {
        if (r)
            cmAclRfcMuxSet(r, CM_RFC_LINK_NONE);
        startHandled(cm);
        cmServiceLockRelease();
        return;
    }
    // One below the negotiated size and at most 1012: 1013 gives 1012. Zero stays zero, as
    // subtracting would wrap to 65535.
    uint16_t frame = ind->params.maxFrame ? (uint16_t)(ind->params.maxFrame - 1) : 0;
    frame = std::min<uint16_t>(frame, CM_RFC_MUX_FRAME_MAX);
    // Kept twice: the first DLC takes it from acceptMuxFrame, a later one with no neighbour slot
    // from the ACL record.
    cm->rfcVar.acceptMuxFrame = frame;
    if (r)
        r->rfcMuxFrame = frame;
}

// ---- incoming DLC ---------------------------------------------------------------------

void cmRfcParnegInd(CmData *cm)
{
    const auto *ind = msg<RfcParnegInd>(cm);
    theLogicalLink *slot = nullptr;
    Take t = acceptSlot(cm, ind->mux, ind->channel, &slot);
    if (t == Take::SAVED)
        return;
    if (t == Take::NONE) {
        rfcRouteReleaseReq(ind->mux, ind->channel);
        CmAclRecord *r = cmRfcAclByMux(cm, ind->mux);
        if (r)
            cmAclRfcDlcSet(r, ind->channel);
        noSlotForMux(cm, ind->mux, r);
        return;
    }
    RfcPnParams answer{};
    // The smallest of three limits wins: with 990 from the peer, 1001 wanted by the owner and 1012
    // on the multiplexer, the answer is 990.
    answer.maxFrame = std::min<uint16_t>(std::min<uint16_t>(ind->params.maxFrame, slot->maxFrameWanted), slot->maxFrameMux);
    if (ind->params.creditFlow) {
        answer.creditFlow = 1;
        answer.credits = CM_RFC_INITIAL_CREDITS;
        slot->creditFlow = 1;
        slot->peerCredits = ind->params.credits;
        // The 7 credits in the answer and the 18 noted here make up the 25 that a shared
        // multiplexer gets in one go.
        slot->creditsToGive = CM_RFC_CREDITS_AFTER;
    } else {
        slot->creditFlow = 0;
        slot->peerCredits = 0;
        slot->creditsToGive = 0;
    }
    rfcRouteParnegRes(ind->mux, ind->channel, &answer);
}

void cmRfcEstablishInd(CmData *cm)
{
    const auto *ind = msg<RfcEstablishInd>(cm);
    theLogicalLink *slot = nullptr;
    Take t = acceptSlot(cm, ind->mux, ind->channel, &slot);
    if (t == Take::SAVED)
        return;
    if (t == Take::NONE) {
        rfcRouteEstablishRes(ind->mux, ind->channel, 0);
        noSlotForMux(cm, ind->mux, cmRfcAclByMux(cm, ind->mux));
        return;
    }
    // Set before the answer goes out. From here finalOnMux makes a further DLC on this multiplexer
    // wait, and acceptSlot no longer matches the slot.
    CM_STATE_SET(slot->state, rfcConnectAcceptFinal_s);
    rfcRouteEstablishRes(ind->mux, ind->channel, 1);
    acceptTimerCancel(slot);
    // Gives credits without any data, and only when the negotiation agreed on credit flow.
    if (cm->rfcVar.acceptShared && slot->creditFlow)
        rfcRouteDataReadRes(ind->mux, ind->channel, CM_RFC_CREDITS_SHARED_MUX, 0, nullptr);
    // The slot no longer waits, so the scan setting is gone through again. The accept ends from
    // cmRfcScanEnableDone, with the lock held until then.
    cmScanEnableReqSend(CM_KIND_RFC);
}
