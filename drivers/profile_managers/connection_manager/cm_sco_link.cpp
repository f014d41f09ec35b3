// The profiles' SCO requests on their RFCOMM links and L2CAP channels, the
// per-link SCO state and the answers on the link owner's queue.
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "drivers/profile_managers/connection_manager/cm_sco.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// A link whose ACL record shows this mode gets its SCO connect request refused at once.
constexpr uint8_t kModePark = 3;
constexpr uint8_t kReasonUserEnded = 0x13;
constexpr uint8_t kResultBusy = 10;
constexpr uint8_t kResultByPeer = 16;
constexpr uint8_t kResultGone = 15;
constexpr uint8_t kLinkKind = 2;
// OR-ed into the packet types whenever a slot is armed, so a request with 0x0008 is stored as
// 0xFC08.
constexpr uint16_t kArmedTypeBits = 0xFC00;

// Idle slots are skipped, so ids left in one cannot match. Every other state is accepted, which is
// why connect_req tests for a connected channel itself. The view is filled only on a match.
bool rfc_slot(CmData *cm, uint8_t linkId, uint8_t serverChannel, CmScoSlot *s)
{
    for (uint8_t i = 0; i < CM_RFC_SLOTS; ++i) {
        const theLogicalLink &l = cm->rfcVar.connectionVar[i];
        if (l.state != idle_s && l.linkId == linkId && l.serverChannel == serverChannel)
            return cmScoSlotAt(cm, CM_SCO_KIND_RFC, i, s);
    }
    return false;
}

bool l2ca_slot(CmData *cm, uint16_t cid, CmScoSlot *s)
{
    // A zero cid would otherwise match the first slot whose cid field is zero.
    if (cid == 0)
        return false;
    for (uint8_t i = 0; i < CM_L2CA_SLOTS; ++i)
        if (cm->l2caVar.connectVar[i].cid == cid)
            return cmScoSlotAt(cm, CM_SCO_KIND_L2CA, i, s);
    return false;
}

// A slot view for an answer to a requester whose link was not found.
CmScoSlot orphan(uint8_t kind, uint16_t queue, uint8_t linkId, uint8_t serverChannel, uint16_t cid)
{
    // The state, addr and sco pointers stay null, so only the identifying fields may be read from
    // this view. The answer functions need no more than those.
    CmScoSlot s = {};
    s.kind = kind;
    s.owner = queue;
    s.linkId = linkId;
    s.serverChannel = serverChannel;
    s.cid = cid;
    return s;
}

// Mode 0 also comes back when the device has no record, so callers must look at hasRecord to tell
// the two apart.
uint8_t link_mode(CmData *cm, const BdAddr *addr, bool *hasRecord)
{
    CmAclRecord *r = nullptr;
    cmAclRecordFind(&cm->dmSide, addr, &r);
    *hasRecord = r != nullptr;
    return r ? r->mode : 0;
}

// Takes over params: each refusal frees them, confirms to the requester and releases the DM lock.
// On success the lock stays held and the work goes on in cmScoVendorCfm, then cmScoSetupStart and
// cmScoSetupResult.
void connect_req(CmData *cm, CmScoSlot *found, const CmScoSlot &who, uint8_t index, uint8_t allowAnother,
                 ScoParamEntry *params, uint16_t paramsLength)
{
    const CmScoSlot &answer = found ? *found : who;
    bool record = false;
    uint8_t mode = found ? link_mode(cm, found->addr, &record) : 0;
    // The null test comes first because the later tests read through found. An armed slot is
    // refused just like one with a link up, since its handle is no longer CM_SCO_HANDLE_NONE.
    if (!found || !cmScoSlotConnected(*found) || found->sco->handle != CM_SCO_HANDLE_NONE || mode == kModePark ||
        !record) {
        pfree(params);
        cmScoConnectCfmSend(answer, false, CM_SCO_DISALLOWED, nullptr, CM_SCO_HANDLE_NONE, 0, 0xFF);
        cmDmLockRelease();
        return;
    }
    // The set-up fields in scoVar exist once for all slots, so a second set-up is answered busy
    // instead of overwriting the first.
    if (cm->scoVar.setupSlot != CM_SCO_NO_SLOT) {
        pfree(params);
        cmScoConnectCfmSend(answer, false, kResultBusy, nullptr, CM_SCO_HANDLE_NONE, 0, 0xFF);
        cmDmLockRelease();
        return;
    }
    // Index 0 asks for no table entry and is a valid choice; only CM_SCO_NO_INDEX means failure.
    uint8_t chosen = cmScoTableChoose(cm, index, allowAnother);
    if (chosen == CM_SCO_NO_INDEX) {
        pfree(params);
        cmScoConnectCfmSend(answer, false, CM_SCO_DISALLOWED, nullptr, CM_SCO_HANDLE_NONE, 0, 0xFF);
        cmDmLockRelease();
        return;
    }
    // Indexes count from 1, so choice 3 reserves table[2]. The reservation keeps the entry from
    // being chosen again until cmScoSetupResult writes the real handle or the set-up fails.
    if (chosen)
        cm->scoVar.table[chosen - 1] = CM_SCO_TABLE_RESERVED;
    found->sco->index = chosen;
    // Slot, kind and address are what the later steps have to find this request again. The address
    // is copied by value, so cmScoSetupStart can tell when the slot has meanwhile passed to
    // another device.
    cm->scoVar.setupSlot = found->index;
    cm->scoVar.setupKind = found->kind;
    cm->scoVar.setupAddr = *found->addr;
    cmScoVariantListBuild(cm, params, paramsLength, found->addr, &found->sco->variants);
    cmScoVendorStep(found->kind, 0);
}

// Tells the channel's owner that its SCO ended or that a release could not be done. The RFCOMM
// message names the channel by linkId and serverChannel, the L2CAP one by cid.
void disconnect_ind(const CmScoSlot &s, uint8_t result, uint16_t handle, uint16_t reason)
{
    if (s.kind == CM_SCO_KIND_RFC) {
        CmRfcScoDisconnectInd *m = (CmRfcScoDisconnectInd *)sched_zalloc(sizeof *m);
        m->type = CM_RFC_SCO_DISCONNECT_IND;
        m->linkId = s.linkId;
        m->serverChannel = s.serverChannel;
        m->result = result;
        m->handle = handle;
        m->reason = reason;
        m->kind = kLinkKind;
        sched_post_message(s.owner, CM_PRIM, m);
        return;
    }
    CmL2caScoDisconnectInd *m = (CmL2caScoDisconnectInd *)sched_zalloc(sizeof *m);
    m->type = CM_L2CA_SCO_DISCONNECT_IND;
    m->cid = s.cid;
    m->result = result;
    m->handle = handle;
    m->reason = reason;
    m->kind = kLinkKind;
    sched_post_message(s.owner, CM_PRIM, m);
}

void disconnect_req(CmData *cm, CmScoSlot *found, const CmScoSlot &who)
{
    // Only a real handle can be disconnected. An armed slot falls through and is treated like one
    // without SCO; disarming is the work of cancel.
    if (found && found->sco->handle <= CM_SCO_HANDLE_LAST_REAL) {
        cmScoOwnDisconnect(cm, found->sco->handle, kReasonUserEnded);
        return; // the lock stays until the link is gone
    }
    // No disconnect event will follow here, so nothing later would release the lock.
    cmDmLockRelease();
    // The L2CAP twin only releases the lock.
    if (who.kind == CM_SCO_KIND_RFC)
        disconnect_ind(who, CM_SCO_NO_LINK, CM_SCO_HANDLE_NONE, 0);
}

void accept_connect_req(CmData *cm, CmScoSlot *found, const CmScoSlot &who, bool answerWithoutSlot,
                        uint16_t accept1, uint16_t accept2, uint8_t accept3)
{
    // A real handle means a link is up and its change is being answered. The lock stays held on
    // this path; cmScoDmSyncRenegotiate releases it when the confirm arrives.
    if (found && found->sco->handle <= CM_SCO_HANDLE_LAST_REAL) {
        // The two 16-bit values are the latency and the packet types, the byte
        // the retransmission effort; bandwidths and voice are the stored ones.
        const CmScoParams &p = found->sco->accept;
        dmSendSyncConnectRes(found->addr, 1, p.txBandwidth, p.rxBandwidth, accept1, p.voiceSettings, accept3,
                             accept2, 0);
        return;
    }
    // The RFCOMM handler asks for an answer even for an unknown channel, the L2CAP one does not. A
    // slot that was found gets the status in both cases, with its current handle.
    if (found || answerWithoutSlot)
        cmScoStatusSend(found ? *found : who, false, CM_SCO_DISALLOWED,
                        found ? found->sco->handle : (uint16_t)CM_SCO_HANDLE_NONE);
    cmDmLockRelease();
}

void prepare(CmScoSlot *found, const CmScoSlot &who, bool answerWithoutSlot, uint16_t packetTypes,
             uint32_t tx, uint32_t rx, uint16_t latency, uint16_t voice, uint8_t retx)
{
    // Arming only stores the parameters and marks the slot; nothing is sent and a success is not
    // confirmed. The index is 0 because a table entry is chosen later, in offer_req. A slot
    // already armed or carrying a link is left unchanged.
    if (found && found->sco->handle == CM_SCO_HANDLE_NONE) {
        found->sco->accept = {(uint16_t)(packetTypes | kArmedTypeBits), tx, rx, latency, retx, voice};
        found->sco->handle = CM_SCO_HANDLE_ARMED;
        found->sco->index = 0;
        return;
    }
    if (answerWithoutSlot)
        cmScoConnectCfmSend(found ? *found : who, true, CM_SCO_NOT_ARMABLE, nullptr, CM_SCO_HANDLE_NONE, 0, 0xFF);
}

void cancel(CmScoSlot *found)
{
    // A real handle must survive a cancel, or a link that is up would lose its slot.
    if (found && found->sco->handle == CM_SCO_HANDLE_ARMED)
        found->sco->handle = CM_SCO_HANDLE_NONE;
}

} // namespace

// ---- answers ---------------------------------------------------------------------------

void cmScoConnectCfmSend(const CmScoSlot &s, bool accept, uint8_t result, const DmSyncConnectCfm *c,
                         uint16_t handle, uint8_t index, uint16_t status)
{
    // Without an event the link parameters go out as zeros.
    CmScoLinkParams link = {};
    if (c)
        link = {c->linkType, c->txInterval, c->retransWindow, c->rxPacketLength, c->txPacketLength, c->airMode};
    // The kind follows the event, not the result: a refused accept still carries kind 2 because
    // cmScoAcceptResult passes the event, while a failed set-up passes null and carries 0.
    uint8_t kind = c ? kLinkKind : 0;
    if (s.kind == CM_SCO_KIND_RFC) {
        CmRfcScoConnectCfm *m = (CmRfcScoConnectCfm *)sched_zalloc(sizeof *m);
        // One function serves both directions; accept picks the confirm for an armed slot over the
        // one for the profile's own connect request.
        m->type = accept ? CM_RFC_SCO_ACCEPT_CONNECT_CFM : CM_RFC_SCO_CONNECT_CFM;
        m->linkId = s.linkId;
        m->serverChannel = s.serverChannel;
        m->result = result;
        m->link = link;
        m->handle = handle;
        m->index = index;
        m->hciStatus = status;
        m->kind = kind;
        sched_post_message(s.owner, CM_PRIM, m);
        return;
    }
    CmL2caScoConnectCfm *m = (CmL2caScoConnectCfm *)sched_zalloc(sizeof *m);
    m->type = accept ? CM_L2CA_SCO_ACCEPT_CONNECT_CFM : CM_L2CA_SCO_CONNECT_CFM;
    m->cid = s.cid;
    m->result = result;
    m->link = link;
    m->handle = handle;
    m->index = index;
    m->hciStatus = status;
    m->kind = kind;
    sched_post_message(s.owner, CM_PRIM, m);
}

// With connectInd set the same fields go out as a connect indication. cmScoDmSyncRenegotiate uses
// that for a change that is not the answer to a request of this side.
void cmScoStatusSend(const CmScoSlot &s, bool connectInd, uint16_t status, uint16_t handle)
{
    if (s.kind == CM_SCO_KIND_RFC) {
        CmRfcScoStatusInd *m = (CmRfcScoStatusInd *)sched_zalloc(sizeof *m);
        m->type = connectInd ? CM_RFC_SCO_CONNECT_IND : CM_RFC_SCO_STATUS_IND;
        m->linkId = s.linkId;
        m->serverChannel = s.serverChannel;
        m->status = status;
        m->handle = handle;
        sched_post_message(s.owner, CM_PRIM, m);
        return;
    }
    CmL2caScoStatusInd *m = (CmL2caScoStatusInd *)sched_zalloc(sizeof *m);
    m->type = connectInd ? CM_L2CA_SCO_CONNECT_IND : CM_L2CA_SCO_STATUS_IND;
    m->cid = s.cid;
    m->status = status;
    m->handle = handle;
    sched_post_message(s.owner, CM_PRIM, m);
}

// ---- the link gone ------------------------------------------------------------------------

void cmScoGone(CmData *cm, CmScoSlot &s, uint16_t reason, bool failedOwnRelease, bool byPeer)
{
    // Handles both the end of a link and a disconnect that failed. The handle is saved first,
    // because the slot's copy is cleared before the owner is told the old value.
    uint16_t handle = s.sco->handle;
    uint32_t state = *s.state;
    bool rfc = s.kind == CM_SCO_KIND_RFC;
    // The conditional binds more loosely than the ||, so an L2CAP slot tests both states. In these
    // states the handle is dropped without telling the owner.
    if (rfc ? state == rfcReleaseInit_s : state == l2capReleaseInit_s || state == l2capReleaseInitXover_s) {
        s.sco->handle = CM_SCO_HANDLE_NONE;
    } else if (rfc ? state == rfcRelease_s : state == l2capRelease_s || state == l2capReleaseFinal_s) {
        // The channel's release waited for its SCO.
        if (rfc)
            rfcRouteReleaseReq(s.linkId, s.serverChannel);
        else
            l2caSendDisconnectReq(s.cid);
        // Cleared after the held-back channel release has been sent on; the owner gets no separate
        // SCO indication.
        s.sco->handle = CM_SCO_HANDLE_NONE;
    } else if (failedOwnRelease) {
        // Handle, parameters and table entry are all kept, since the SCO still exists and may be
        // released again.
        disconnect_ind(s, CM_SCO_NO_LINK, handle, reason);
        return; // the link is still up
    } else {
        s.sco->handle = CM_SCO_HANDLE_NONE;
        disconnect_ind(s, byPeer ? kResultByPeer : kResultGone, handle, reason);
    }
    // The index is read before the slot is reset, so the table entry can be freed. Setting it to 0
    // afterwards keeps a later clean-up from freeing an entry that another link has taken by then.
    uint8_t index = s.sco->index;
    CmScoParams none = {};
    s.sco->params = none;
    s.sco->linkType = s.sco->txInterval = s.sco->retxWindow = s.sco->airMode = 0;
    s.sco->rxPacketLength = s.sco->txPacketLength = 0;
    cmScoTableFree(cm, index);
    s.sco->index = 0;
}

void cmScoLinkClear(CmData *cm, CmScoLink *sco)
{
    // The list and the table entry must go before the slot is overwritten, which would lose the
    // pointer and the index that lead to them.
    cmScoVariantListFree(&sco->variants);
    cmScoTableFree(cm, sco->index);
    *sco = CmScoLink{};
    // A zeroed handle would count as a real one, so the empty value has to be set explicitly.
    sco->handle = CM_SCO_HANDLE_NONE;
}

// ---- requests -------------------------------------------------------------------------------

void cmRfcScoConnectReqHandler(CmData *cm)
{
    CmRfcScoConnectReq *r = (CmRfcScoConnectReq *)cm->recvMsgP;
    ScoParamEntry *params = r->params;
    // The array now belongs to connect_req, so the message must no longer point to it.
    r->params = nullptr;
    CmScoSlot s;
    bool found = rfc_slot(cm, r->linkId, r->serverChannel, &s);
    // The answer view carries the requester's queue from the message, as there may be no slot to
    // take an owner from. The audio bytes are the wanted table index and whether another one will
    // do.
    connect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_RFC, r->queueId, r->linkId, r->serverChannel, 0),
                r->audio[0], r->audio[1], params, r->paramsLength);
}

void cmL2caScoConnectReqHandler(CmData *cm)
{
    CmL2caScoConnectReq *r = (CmL2caScoConnectReq *)cm->recvMsgP;
    ScoParamEntry *params = r->params;
    r->params = nullptr;
    CmScoSlot s;
    bool found = l2ca_slot(cm, r->cid, &s);
    // The L2CAP requester is known by its cid alone, so link id and server channel are 0.
    connect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_L2CA, r->queueId, 0, 0, r->cid), r->audio[0],
                r->audio[1], params, r->paramsLength);
}

void cmRfcScoAcceptConnectReqHandler(CmData *cm)
{
    const CmRfcScoAcceptConnectReq *r = (const CmRfcScoAcceptConnectReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = rfc_slot(cm, r->linkId, r->serverChannel, &s);
    accept_connect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_RFC, r->queueId, r->linkId, r->serverChannel, 0),
                       true, r->accept1, r->accept2, r->accept3);
}

void cmL2caScoAcceptConnectReqHandler(CmData *cm)
{
    const CmL2caScoAcceptConnectReq *r = (const CmL2caScoAcceptConnectReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = l2ca_slot(cm, r->cid, &s);
    // False here means that an unknown cid gets no answer and only the lock is released.
    accept_connect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_L2CA, r->queueId, 0, 0, r->cid), false,
                       r->accept1, r->accept2, r->accept3);
}

void cmRfcScoDisconnectReqHandler(CmData *cm)
{
    const CmRfcScoLinkReq *r = (const CmRfcScoLinkReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = rfc_slot(cm, r->linkId, r->serverChannel, &s);
    // Without a real SCO handle the indication goes to the queue named in the request, not to the
    // slot's owner.
    disconnect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_RFC, r->queueId, r->linkId, r->serverChannel, 0));
}

void cmL2caScoDisconnectReqHandler(CmData *cm)
{
    const CmL2caScoLinkReq *r = (const CmL2caScoLinkReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = l2ca_slot(cm, r->cid, &s);
    disconnect_req(cm, found ? &s : nullptr, orphan(CM_SCO_KIND_L2CA, r->queueId, 0, 0, r->cid));
}

void cmRfcScoAcceptPrepareReqHandler(CmData *cm)
{
    const CmRfcScoAcceptPrepareReq *r = (const CmRfcScoAcceptPrepareReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = rfc_slot(cm, r->linkId, r->serverChannel, &s);
    prepare(found ? &s : nullptr, orphan(CM_SCO_KIND_RFC, r->queueId, r->linkId, r->serverChannel, 0), true,
            r->packetTypes, r->txBandwidth, r->rxBandwidth, r->maxLatency, r->voiceSettings, r->retxEffort);
}

void cmL2caScoAcceptPrepareReqHandler(CmData *cm)
{
    const CmL2caScoAcceptPrepareReq *r = (const CmL2caScoAcceptPrepareReq *)cm->recvMsgP;
    CmScoSlot s;
    bool found = l2ca_slot(cm, r->cid, &s);
    // Passing found means a known channel that cannot be armed is answered, while an unknown cid
    // is dropped silently.
    prepare(found ? &s : nullptr, orphan(CM_SCO_KIND_L2CA, r->queueId, 0, 0, r->cid), found, r->packetTypes,
            r->txBandwidth, r->rxBandwidth, r->maxLatency, r->voiceSettings, r->retxEffort);
}

void cmRfcScoAcceptCancelReqHandler(CmData *cm)
{
    const CmRfcScoLinkReq *r = (const CmRfcScoLinkReq *)cm->recvMsgP;
    CmScoSlot s;
    // No answer view is built, because a cancel is never confirmed.
    cancel(rfc_slot(cm, r->linkId, r->serverChannel, &s) ? &s : nullptr);
}

void cmL2caScoAcceptCancelReqHandler(CmData *cm)
{
    const CmL2caScoLinkReq *r = (const CmL2caScoLinkReq *)cm->recvMsgP;
    CmScoSlot s;
    cancel(l2ca_slot(cm, r->cid, &s) ? &s : nullptr);
}
