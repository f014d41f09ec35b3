// L2CAP channel requests of the profiles: PSM registration and flags,
// outgoing connects with their cancel and re-pairing, and connect-able PSMs
// with the incoming channels they accept.
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_link_policy.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_accept_mode.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/profile_managers/connection_manager/cm_scan.h"
#include "drivers/profile_managers/connection_manager/cm_scan_cache.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// Answers a request that has no slot to report from: none was free, or the connect was still
// queued when cancelled. The channel id stays 0 from the zeroed allocation.
void cfmSend(QueueId queue, PrimType type, uint16_t psm, const BdAddr &addr, uint8_t result)
{
    auto *c = (CmL2caConnectCfm *)sched_zalloc(sizeof(CmL2caConnectCfm));
    c->type = type;
    c->result = result;
    c->localPsm = psm;
    c->mtu = L2CA_DEFAULT_MTU;
    c->addr = addr;
    sched_post_message(queue, CM_PRIM, c);
}

// A slot other than `except` of the PSM in use for incoming channels (or,
// when addr is given, outgoing ones to that device).
bool psmInUse(const CmData *cm, const l2CaConnection *except, uint16_t psm, const BdAddr *addr)
{
    // A slot without a channel id still counts once its state has left idle_s, as with a connect
    // under way. Callers use the answer to register a PSM with security for its first user and to
    // deregister it after its last.
    for (const l2CaConnection &c : cm->l2caVar.connectVar) {
        if (&c == except || c.psm != psm || (c.cid == CM_L2CA_CID_FREE && c.state == idle_s))
            continue;
        bool out = c.remotePsm != CM_L2CA_PSM_NONE;
        if (addr ? (out && deviceAddrEqual(&c.addr, addr)) : !out)
            return true;
    }
    return false;
}

// Must run before the channel's first configuration message, or counts of the previous channel
// would bring this one up too early.
void configStart(CmData *cm)
{
    cm->l2caVar.configDone = 0;
    cm->l2caVar.peerUncounted = 1;
}

// The connect of the running slot goes on once the ACL is ready for it.
void connectProceed(CmData *cm, l2CaConnection *s)
{
    // With other channels up, the ACL may be in a power-saving mode, so the mode engine runs first
    // and gets the slot's index: the third slot gives 2. The connect resumes in
    // cmL2caLinkPolicyWritten.
    if (cmL2caConnectedOthers(cm, &s->addr, s) > 0) {
        s->state = l2capConnectInit_s;
        cmDmModeChangeReqSend(CM_KIND_L2CA, (uint8_t)(s - cm->l2caVar.connectVar), 0);
        return;
    }
    // With no other channel up, known page parameters are written first, and
    // cmL2caCachedParamsWritten resumes the connect. l2capConnectInit_s is set before either
    // request, since both continuations look for it.
    const CmParamCacheEntry *e = cmParamCacheLookup(&cm->dmSide.cache, &s->addr);
    if (e) {
        s->state = l2capConnectInit_s;
        cmDmAclParamsCacheReqSend(CM_KIND_L2CA, &s->addr, e->clockOffset, e->pageScanMode, e->pageScanRepMode);
        return;
    }
    cmL2caConnectSend(cm, s);
}

// A slot whose scan enable is still running has the waiting channel id but state
// l2capConnectAble_s, so it cannot be matched until cmL2caScanEnableDone sets idle_s.
bool waitingOn(const l2CaConnection &c, uint16_t psm)
{
    return c.psm == psm && c.cid == CM_L2CA_CID_WAITING && c.state == idle_s;
}

} // namespace

CmL2caChannelFlagReq *cmBuildL2caChannelFlagReq(PrimType type, uint16_t queue, uint16_t psm, uint16_t dataQueue)
{
    auto *r = (CmL2caChannelFlagReq *)sched_zalloc(sizeof(CmL2caChannelFlagReq));
    r->type = type;
    r->queueId = queue;
    r->psm = psm;
    r->dataQueue = dataQueue;
    return r;
}

// ---- registration and flags ------------------------------------------------------

void cmL2caRegisterReqHandler(CmData *cm)
{
    auto *r = msg<CmL2caRegisterReq>(cm);
    // The confirm comes later, so the requester is remembered in a single field; the service lock
    // keeps a second request from overwriting it.
    cm->l2caVar.requester = r->queueId;
    cmServiceUuidsIndSend(r->uuids, r->count);
    // The array has been passed on with the indication, so the request gives up its pointer to it.
    r->uuids = nullptr;
    l2caSendRegisterReq(r->psm, cmQueue);
}

void cmL2caChannelFlagReqHandler(CmData *cm)
{
    const auto *r = msg<CmL2caChannelFlagReq>(cm);
    cm->l2caVar.requester = r->queueId;
    cm->l2caVar.flagType = r->type;
    if (r->type == CM_L2CA_SET_CHANNEL_FLAG_REQ) {
        cm->l2caVar.connectionlessQueue = r->dataQueue;
        l2caSendPsmFlagSetReq(r->psm, cmQueue);
    } else {
        l2caSendPsmFlagClearReq(r->psm, cmQueue);
    }
}

// ---- outgoing ---------------------------------------------------------------------

void cmL2caConnectReqHandler(CmData *cm)
{
    auto *r = msg<CmL2caConnectReq>(cm);
    l2CaConnection *s = cmL2caFreeSlot(cm);
    // Nothing will continue this request, so the lock is released here. The flow specification has
    // not moved to a slot and is freed with the pointer cleared, so that the message no longer
    // refers to it.
    if (!s) {
        cfmSend(r->queueId, CM_L2CA_CONNECT_CFM, r->localPsm, r->addr, CM_L2CA_RESULT_NO_SLOT);
        pfree(r->extra);
        r->extra = nullptr;
        cmServiceLockRelease();
        return;
    }
    s->owner = r->queueId;
    s->psm = r->localPsm;
    s->remotePsm = r->remotePsm;
    s->addr = r->addr;
    s->mtu = r->mtu;
    s->flush = r->flush;
    // The slot takes over the flow specification; clearing the request's pointer leaves one owner.
    s->flow = static_cast<L2capFlowSpec *>(r->extra);
    r->extra = nullptr;
    s->security = r->security;
    s->linkPolicyValue = 0xFF00;
    // The running connect is set up in full before connectProceed, because the continuations find
    // it through connectPtr. A cancel flag left from an earlier connect would end this one at its
    // first check.
    cm->l2caVar.connectPtr = s;
    cm->l2caVar.connectState = CM_L2CA_IDLE;
    cm->l2caVar.cancel = 0;
    configStart(cm);
    cmRepairReset(cm);
    // One security registration serves all outgoing channels of this PSM to this device, so it is
    // sent when no other slot has one. It goes out before the connect does.
    if (!psmInUse(cm, s, s->psm, &s->addr))
        dmSendSmRegisterOutgoingReq(&s->addr, 0, s->psm, s->security, 0);
    connectProceed(cm, s);
}

void cmL2CaReconnect(CmData *cm)
{
    const auto *c = msg<L2caConnectCfm>(cm);
    l2CaConnection *s = cm->l2caVar.connectPtr;
    // The slot has no channel id yet, so the confirm is matched by state and address; one that
    // fits no running connect is dropped.
    if (!s || s->state != l2capConnect_s || !deviceAddrEqual(&s->addr, &c->addr))
        return;
    // A provisional answer: the slot and the lock stay as they are until the final confirm.
    if (c->result == L2CA_RESULT_PENDING) {
        cm->l2caVar.connectState = CM_L2CA_CONNECT_PENDING;
        return;
    }
    if (c->result == L2CA_RESULT_SUCCESS) {
        cm->l2caVar.connectState = CM_L2CA_IDLE;
        // Stored before anything is sent, as both the disconnect and the configuration request
        // name the channel by it.
        s->cid = c->cid;
        cmRepairReset(cm);
        // The cancel came while L2CAP was connecting. The channel now exists and has to be taken
        // down, so the connect is not ended here.
        if (cm->l2caVar.cancel) {
            l2caSendDisconnectReq(s->cid);
            return;
        }
        cmL2caConfigReqSend(s);
        return;
    }
    bool cancelled = cm->l2caVar.cancel != 0;
    // The link key is missing or refused. If re-pairing is wanted, the connect keeps its slot and
    // lock until cmL2caRepairContinue sends it again or ends it. Otherwise the security side is
    // told and the result is 49, or 60 without that notice when cancelled.
    if (c->result == L2CA_RESULT_ACCESS_KEY_MISSING || c->result == L2CA_RESULT_SECURITY_BLOCK) {
        if (!cancelled && cmRepairWanted(cm)) {
            cm->l2caVar.connectState = CM_L2CA_SSP_REPAIR;
            cmRepairTimerStart(cm, &s->addr);
            return;
        }
        if (!cancelled)
            cmSmRepairIndSend(&s->addr);
        cmL2caConnectEnd(cm, s, cancelled ? CM_L2CA_RESULT_CANCELLED : CM_L2CA_RESULT_REPAIR);
        return;
    }
    if (!cancelled)
        DLOGE("%s #%d CONNECT_ATTEMPT_FAILED\n", "cmL2CaReconnect", 482);
    cmL2caConnectEnd(cm, s, cancelled ? CM_L2CA_RESULT_CANCELLED : CM_L2CA_RESULT_ATTEMPT_FAILED);
}

void cmL2caRepairContinue(CmData *cm, uint8_t repaired)
{
    l2CaConnection *s = cm->l2caVar.connectPtr;
    // An outcome that arrives when no connect is waiting for re-pairing is ignored, lock included.
    if (!s || cm->l2caVar.connectState != CM_L2CA_SSP_REPAIR)
        return;
    if (repaired) {
        cmL2caConnectSend(cm, s);
        return;
    }
    cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_REPAIR);
}

void cmL2caCancelConnectReqHandler(CmData *cm)
{
    const auto *r = msg<CmL2caCancelConnectReq>(cm);
    l2CaConnection *s = nullptr;
    // This request takes no lock, since the connect it is meant for may be holding it. If the lock
    // belongs to some other request, the connect can at most be queued, which the end of this
    // method deals with.
    if (cm->serviceLockHeld && cm->serviceLockOwner == CM_L2CA_CONNECT_REQ) {
        for (l2CaConnection &c : cm->l2caVar.connectVar) {
            if (c.owner != r->queueId || c.remotePsm != r->psm || c.remotePsm == CM_L2CA_PSM_NONE)
                continue;
            bool starting = c.state == l2capConnect_s || c.state == l2capConnectInit_s;
            // A slot still starting towards the given address is the best match and ends the
            // search.
            if (starting && deviceAddrEqual(&c.addr, &r->addr)) {
                s = &c;
                break;
            }
            if (!s)
                s = &c;
        }
    }
    if (s) {
        // Mostly just a flag: the next step of the connect sees it and either ends with 60 or, if
        // the channel already exists, disconnects it.
        cm->l2caVar.cancel = 1;
        // During re-pairing no L2CAP answer is outstanding that could notice the flag, so the
        // timer is stopped and the connect ended right here.
        if (cm->l2caVar.connectState == CM_L2CA_SSP_REPAIR) {
            cmRepairTimerStop(cm);
            cm->sec.repairId++;
            cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_CANCELLED);
            return;
        }
        // Paging is cancelled just when the device has no ACL record; an existing link may carry
        // other channels.
        CmAclRecord *rec = nullptr;
        if (cm->version >= 2 && cmAclRecordFind(&cm->dmSide, &s->addr, &rec) == CM_ACL_NONE)
            dmSendCreateConnectionCancelReq(&s->addr);
        return;
    }
    uint8_t tag = 0;
    // The connect may still be waiting in the save queue. It is confirmed as cancelled if it was
    // found there; otherwise there is nothing to answer.
    if (cmServiceSavePurge(cm, CM_L2CA_CONNECT_REQ, r->queueId, &r->addr, 0, r->psm, &tag))
        cfmSend(r->queueId, CM_L2CA_CONNECT_CFM, r->psm, r->addr, CM_L2CA_RESULT_CANCELLED);
}

// ---- connect-able PSMs and incoming channels ------------------------------------------

void cmL2caConnectAbleReqHandler(CmData *cm)
{
    auto *r = msg<CmL2caConnectAbleReq>(cm);
    l2CaConnection *s = cmL2caFreeSlot(cm);
    if (!s) {
        cfmSend(r->queueId, CM_L2CA_CONNECT_ABLE_CFM, r->psm, BdAddr{}, CM_L2CA_RESULT_NO_SLOT);
        pfree(r->extra);
        r->extra = nullptr;
        cmServiceLockRelease();
        return;
    }
    // Asks about other incoming slots of the PSM, this one being excepted. Several slots can wait
    // on one PSM, but security hears of it with the first.
    bool first = !psmInUse(cm, s, r->psm, nullptr);
    s->state = l2capConnectAble_s;
    s->owner = r->queueId;
    s->psm = r->psm;
    // Marks the slot as incoming: psmInUse tells the directions apart by it, and the cancel of an
    // outgoing connect passes over it.
    s->remotePsm = CM_L2CA_PSM_NONE;
    s->classBits = r->classBits;
    s->mtu = r->mtu;
    s->flush = r->flush;
    s->flow = static_cast<L2capFlowSpec *>(r->extra);
    r->extra = nullptr;
    s->security = r->security;
    s->serviceUuid = r->serviceUuid;
    s->linkPolicyValue = 0xFF00;
    cm->l2caVar.connectPtr = s;
    // The slot waits from here on, so the scan value counts it.
    s->cid = CM_L2CA_CID_WAITING;
    cmScanEnableReqSend(CM_KIND_L2CA);
    if (first)
        sched_post_message(scQueue, SC_PRIM, scBuildRegisterReq(s->serviceUuid, s->psm, 0, 0, s->security));
}

void cmL2caCancelConnectAbleReqHandler(CmData *cm)
{
    const auto *r = msg<CmL2caPsmReq>(cm);
    // One request withdraws one waiting slot. With two slots waiting on a PSM, the other goes on
    // accepting.
    for (l2CaConnection &c : cm->l2caVar.connectVar) {
        if (!waitingOn(c, r->psm))
            continue;
        c.state = l2capCancelConnectAble_s;
        // Given up before the scan enable is asked for, so that the new scan value no longer
        // counts this slot. The confirm follows in cmL2caScanEnableDone.
        c.cid = CM_L2CA_CID_FREE;
        cm->l2caVar.connectPtr = &c;
        cmScanEnableReqSend(CM_KIND_L2CA);
        return;
    }
    // No slot is waiting, for instance because an incoming channel has already taken it; that
    // channel is left alone.
    auto *cfm = (CmL2caCancelConnectAbleCfm *)sched_zalloc(sizeof(CmL2caCancelConnectAbleCfm));
    cfm->type = CM_L2CA_CANCEL_CONNECT_ABLE_CFM;
    cfm->psm = r->psm;
    cfm->result = CM_L2CA_RESULT_NO_CONNECT_ABLE;
    sched_post_message(r->queueId, CM_PRIM, cfm);
    cmServiceLockRelease();
}

void cmL2caConnectIndHandler(CmData *cm)
{
    const auto *ind = msg<L2caConnectInd>(cm);
    // The indication moves to the save queue to be replayed later. Clearing recvMsgP passes on its
    // ownership, so the message is not released while queued.
    if (cm->serviceLockHeld) {
        msgSaveQueuePut(&cm->serviceSaveQueue, CLASS_L2CAP, cm->recvMsgP);
        cm->recvMsgP = nullptr;
        return;
    }
    for (l2CaConnection &c : cm->l2caVar.connectVar) {
        if (!waitingOn(c, ind->psm))
            continue;
        // The lock is taken in the name of the connect-able request, which keeps a cancel of an
        // outgoing connect from applying to this accept.
        cmServiceLockTake(cm, CM_L2CA_CONNECT_ABLE_REQ);
        configStart(cm);
        c.state = l2capConnectAccept_s;
        // Replaces the waiting id, so a further channel on this PSM needs another waiting slot.
        c.cid = ind->cid;
        c.addr = ind->addr;
        cm->l2caVar.connectPtr = &c;
        CmAclRecord *rec = nullptr;
        if (cmAclRecordFind(&cm->dmSide, &c.addr, &rec) != CM_ACL_NONE && rec)
            c.linkMode = rec->mode;
        // The channel is accepted first, as its configuration can start only after that.
        l2caSendConnectRes(ind->cid, ind->identifier, L2CA_RESULT_SUCCESS);
        cmL2caConfigReqSend(&c);
        cmAuthorisedL2capMatch(cm, &c.addr, c.psm);
        return;
    }
    l2caSendConnectRes(ind->cid, ind->identifier, 4);
    // An indication received directly has not taken the lock on this path; a replayed one has to
    // let it go so that the queue can move on.
    if (cm->replaying)
        cmServiceLockRelease();
}

// ---- continuations -----------------------------------------------------------------

void cmL2caScanEnableDone(CmData *cm, uint8_t status)
{
    l2CaConnection *s = cm ? cm->l2caVar.connectPtr : nullptr;
    if (!s) {
        cmServiceLockRelease();
        return;
    }
    switch (s->state) {
    case l2capConnectAble_s:
        // The slot stops waiting before the failure is reported, so no incoming channel can match
        // it.
        if (status != 0) {
            s->cid = CM_L2CA_CID_FREE;
            cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SCAN_FAILED);
            return;
        }
        // Idle with the waiting id is what waitingOn looks for: incoming channels are accepted
        // from here on. The slot is no longer the running one, and the lock is free for other
        // requests.
        s->state = idle_s;
        cm->l2caVar.connectPtr = nullptr;
        cmServiceLockRelease();
        return;
    case l2capCancelConnectAble_s: {
        auto *cfm = (CmL2caCancelConnectAbleCfm *)sched_zalloc(sizeof(CmL2caCancelConnectAbleCfm));
        cfm->type = CM_L2CA_CANCEL_CONNECT_ABLE_CFM;
        cfm->psm = s->psm;
        cfm->result = CM_L2CA_RESULT_SUCCESS;
        sched_post_message(s->owner, CM_PRIM, cfm);
        // Security drops the PSM with its last incoming slot. This has to come before the slot is
        // freed, as the PSM is read from it.
        if (!psmInUse(cm, s, s->psm, nullptr))
            sched_post_message(scQueue, SC_PRIM, scBuildDeregisterReq(0, s->psm));
        cmL2caSlotFree(cm, s);
        cmServiceLockRelease();
        return;
    }
    case l2capConnectAcceptFinal_s:
        // The device's first channel has the link policy written and ends in linkPolicyContinue.
        // With others connected that write is skipped and the mode is noted instead.
        if (cmL2caConnectedOthers(cm, &s->addr, s) == 0) {
            cmWriteLinkPolicyReqSend(&s->addr, CM_KIND_L2CA);
            return;
        }
        s->linkMode = cmAcceptModeNote(cm, &s->addr, &s->lp);
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SUCCESS);
        cmL2caFlushUpdate(cm, &s->addr);
        // The slot is read after its end, so a successful end must keep it. A mode other than 0 is
        // changed through a posted request, which runs as a step of its own rather than inside
        // this one.
        if (s->linkMode != 0)
            sched_post_message(cmQueue, CM_PRIM, cmBuildL2caModeChangeReq(s->cid, 0));
        return;
    case l2capSaveDisconnect_s:
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SUCCESS);
        return;
    default:
        cmServiceLockRelease();
        return;
    }
}

void cmL2caCachedParamsWritten(CmData *cm)
{
    l2CaConnection *s = cm ? cm->l2caVar.connectPtr : nullptr;
    if (!s || s->state != l2capConnectInit_s) {
        cmServiceLockRelease();
        return;
    }
    // Nothing has been sent to L2CAP yet, so a cancelled connect can end without a disconnect.
    if (cm->l2caVar.cancel) {
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_CANCELLED);
        return;
    }
    cmL2caConnectSend(cm, s);
}

namespace {

// The continuation of the running slot by its state. Each connect, accept
// or release step releases the service lock itself when it ends; the DM
// lock is the caller's, unless this returns true: an SCO link going first
// keeps it until the link is gone.
bool linkPolicyContinue(CmData *cm, l2CaConnection *s)
{
    switch (s->state) {
    case l2capConnectInit_s:
        s->state = l2capConnect_s;
        if (cm->l2caVar.cancel) {
            cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_CANCELLED);
            return false;
        }
        cmL2caConnectSend(cm, s);
        return false;
    case l2capConnect_s:
        // A failed connect that waited for this write. Its result and address are taken out before
        // the state is reset, and the other channels' modes are asked for before the end is
        // reported.
        if (s->storedResult) {
            uint8_t result = s->storedResult;
            BdAddr addr = s->addr;
            s->state = idle_s;
            // The failed channel's write left the ACL active: the other
            // channels get the mode they asked for back.
            cmModePendingReissue(cm, &addr);
            cmL2caConnectEnd(cm, s, result);
            return false;
        }
        // Both directions are configured by now, so a cancel has to disconnect the channel; the
        // connect does not end here.
        if (cm->l2caVar.cancel) {
            l2caSendDisconnectReq(s->cid);
            return false;
        }
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SUCCESS);
        cmL2caFlushUpdate(cm, &s->addr);
        return false;
    case l2capConnectAcceptFinal_s:
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SUCCESS);
        cmL2caFlushUpdate(cm, &s->addr);
        return false;
    case l2capSaveDisconnect_s:
        cmL2caConnectEnd(cm, s, CM_L2CA_RESULT_SUCCESS);
        return false;
    case l2capReleaseInit_s:
        s->state = l2capRelease_s;
        // With an SCO link up its end disconnects the channel.
        if (cmScoReleaseFirst(cm, s->sco))
            return true;
        l2caSendDisconnectReq(s->cid);
        return false;
    // The release was crossed by the channel's own end, so no disconnect request is sent and the
    // owner gets 15.
    case l2capReleaseInitXover_s:
        cmL2caReleased(cm, s, CM_L2CA_RESULT_RELEASED);
        return false;
    case l2capReleaseFinal_s:
        cmModePendingReissue(cm, &s->addr);
        // A stored result of 0 means the release ran its normal course and gives 16; anything else
        // is reported as stored, so 20 stays 20.
        cmL2caReleased(cm, s, s->storedResult ? s->storedResult : (uint8_t)CM_L2CA_RESULT_RELEASED_OWN);
        return false;
    default:
        cmServiceLockRelease();
        return false;
    }
}

} // namespace

void cmL2caLinkPolicyWritten(CmData *cm)
{
    // The write ran under the DM lock (request 20 or the mode engine); the
    // channel's own step goes on under the service lock alone.
    l2CaConnection *s = cm->l2caVar.connectPtr;
    // Without a running slot both locks are released, the service lock here and the DM lock below.
    // When linkPolicyContinue returns true, the DM lock stays held for the SCO link that has to
    // end first.
    if (!s)
        cmServiceLockRelease();
    else if (linkPolicyContinue(cm, s))
        return;
    cmDmLockRelease();
}
