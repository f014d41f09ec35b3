// The RFCOMM slots, the multiplexers kept on the ACL records, and the
// answers the channel side posts.
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_acl.h"
#include "drivers/profile_managers/connection_manager/cm_bnep.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_internal.h"
#include "drivers/profile_managers/security_controller/sc_prim.h"
#include "stack/rfcomm/rfc_lib.h"

namespace {

// Zeroing drops the pointers and timer ids without freeing anything, so a slot in use has to go
// through cmRfcSlotClear. The fields set afterwards are those whose empty value is not zero; a
// zero serverChannel, for example, would make the slot look taken to cmRfcSlotFree.
void slotReset(const CmData *cm, theLogicalLink *l)
{
    memset(l, 0, sizeof(*l));
    // The low-power sets start as the defaults, not as zeros that would win
    // the choice of the sets to enter sniff or park with.
    cmLinkLowPowerInit(&l->lp, cm->dmVar.lowPowerParams);
    l->state = idle_s;
    l->linkId = CM_RFC_LINK_NONE;
    l->serverChannel = CM_RFC_CHANNEL_NONE;
    l->remoteServerChannel = CM_RFC_CHANNEL_NONE;
    l->sco.handle = CM_SCO_HANDLE_NONE;
    l->acceptTimer = TIMER_ID_NONE;
}

void muxCloseTimeout(uint16_t index, void *);

} // namespace

// Meant for a fresh CmData: it overwrites slots and pool pointer without freeing, so on a running
// one the pool and waiting frames would be lost.
void cmRfcDataInit(CmData *cm)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        slotReset(cm, &l);
    cm->rfcVar.connectionPtr = nullptr;
    cm->rfcVar.connectState = CM_RFC_IDLE;
    cm->rfcVar.acceptMux = CM_RFC_LINK_NONE;
    cm->rfcVar.incomingQueue = QUEUE_ID_NONE;
    // The server channel pool is made at the first registration.
    cm->rfcVar.channelPool = nullptr;
    cm->rfcVar.poolCapacity = 0;
    cmRfcCause(cm) = CM_RFC_CAUSE_NONE;
}

void cmRfcDeinit(CmData *cm)
{
    // The callbacks of the repair and multiplexer close timers work on CmData, so these timers
    // have to go before it does.
    cmRepairTimerStop(cm);
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        cmRfcDataSlotFree(cm, &l);
    for (CmAclRecord &r : cm->dmSide.acl)
        cmRfcMuxTimerDrop(&r);
    pfree(cm->rfcVar.channelPool);
    // Cleared so that a second call does not free the same pool again.
    cm->rfcVar.channelPool = nullptr;
}

// Cause and kind belong together; code that stores a cause of another kind, such as
// cmRfcModeChangeFailed, has to set both bytes itself.
void cmRfcCauseSet(CmData *cm, uint8_t cause)
{
    cmRfcCause(cm) = cause;
    cmRfcCauseKind(cm) = CM_RFC_CAUSE_KIND_RFC;
}

// A slot is free by its server channel, not by its state. Nothing is reserved here: until the
// caller sets serverChannel, the next call returns the same slot. Null means all slots are taken.
theLogicalLink *cmRfcSlotFree(CmData *cm)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.serverChannel == CM_RFC_CHANNEL_NONE)
            return &l;
    return nullptr;
}

// Slots on one multiplexer share the link id, so the channel is needed to tell them apart. Free
// slots are skipped explicitly, or a search for the two "none" values would return one.
theLogicalLink *cmRfcSlotByLink(CmData *cm, uint8_t linkId, uint8_t serverChannel)
{
    for (theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.serverChannel != CM_RFC_CHANNEL_NONE && l.linkId == linkId && l.serverChannel == serverChannel)
            return &l;
    return nullptr;
}

// The slot has to be an element of connectionVar; the third one gives 2.
uint8_t cmRfcSlotIndex(const CmData *cm, const theLogicalLink *slot)
{
    return (uint8_t)(slot - cm->rfcVar.connectionVar);
}

// Timer, waiting data and SCO link are let go before the reset, which wipes the fields they are
// found by. The owner is not told and the multiplexer is not closed, so a caller that needs the
// link id for cmRfcMuxUnused has to save it first.
void cmRfcSlotClear(CmData *cm, theLogicalLink *slot)
{
    if (slot->acceptTimer != TIMER_ID_NONE)
        sched_cancel_timer(slot->acceptTimer, nullptr, nullptr);
    cmRfcDataSlotFree(cm, slot);
    cmRfcScoRelease(cm, slot);
    // Otherwise a later step of the ended connect or release would go on with a free slot.
    if (cm->rfcVar.connectionPtr == slot)
        cm->rfcVar.connectionPtr = nullptr;
    slotReset(cm, slot);
}

// The state does not matter: a slot being released counts for as long as it keeps its link id.
// With self given the question is whether others use the multiplexer; with null every slot counts.
bool cmRfcMuxUsed(const CmData *cm, uint8_t mux, const theLogicalLink *self)
{
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (&l != self && l.serverChannel != CM_RFC_CHANNEL_NONE && l.linkId == mux)
            return true;
    return false;
}

void cmRfcPolicyCopy(const CmData *cm, theLogicalLink *slot)
{
    // Entry 0 holds the policy and entries 1 to 3 the three low-power parameter sets, hence the
    // shifted index.
    slot->linkPolicy[0] = cm->dmVar.defaultLinkPolicy;
    for (int i = 0; i < 3; ++i)
        slot->linkPolicy[i + 1] = cm->dmVar.lowPowerParams[i];
    slot->linkPolicyValue = 0xFF00;
}

// Each comparison adds 0 or 1, and only connected links count. One connected RFCOMM slot, another
// in release and one BNEP link to the same address give 2.
int cmRfcLinkCount(const CmData *cm, const BdAddr *addr)
{
    int n = 0;
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        n += l.state == rfcConnected_s && deviceAddrEqual(&l.addr, addr);
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        n += c.state == l2capConnected_s && deviceAddrEqual(&c.addr, addr);
    for (const bnepConnection &b : cm->bnepVar.connectVar)
        n += b.state == bnepConnected_s && deviceAddrEqual(&b.addr, addr);
    return n;
}

// ---- multiplexers on the ACL records ---------------------------------------------------


CmAclRecord *cmRfcAclByMux(CmData *cm, uint8_t mux)
{
    // An unused record has a zero address, and its rfcValue must not be taken for a multiplexer
    // id. Callers should not ask for CM_RFC_LINK_NONE, which would match a used record without a
    // multiplexer.
    for (CmAclRecord &r : cm->dmSide.acl)
        if (!deviceAddrIsZero(&r.addr) && cmAclRfcMux(&r) == mux)
            return &r;
    return nullptr;
}

void cmRfcMuxTimerDrop(CmAclRecord *r)
{
    if (r->rfcTimer != TIMER_ID_NONE)
        sched_cancel_timer(r->rfcTimer, nullptr, nullptr);
    r->rfcTimer = TIMER_ID_NONE;
}

void cmRfcMuxUnused(CmData *cm, uint8_t mux)
{
    // With two slots on one multiplexer, the first to end returns here and the second gets through
    // to the close. The caller has to have cleared its slot or link id before, or the slot keeps
    // its own multiplexer open.
    if (mux == CM_RFC_LINK_NONE || mux == CM_RFC_LINK_WAITING || cmRfcMuxUsed(cm, mux, nullptr))
        return;
    CmAclRecord *r = cmRfcAclByMux(cm, mux);
    if (r && cmAclRfcDlc(r) != CM_RFC_CHANNEL_NONE) {
        // A wait already running is replaced, so the delay counts from the latest call. The timer
        // carries the record's index, which muxCloseTimeout checks against the table size.
        cmRfcMuxTimerDrop(r);
        r->rfcTimer = sched_add_timer(CM_RFC_MUX_CLOSE_US, muxCloseTimeout, (uint16_t)(r - cm->dmSide.acl), nullptr);
        return;
    }
    // The close is requested even when no ACL record names the multiplexer; only the record's
    // bookkeeping depends on finding one.
    rfcRouteCloseReq(mux);
    if (r) {
        cmAclRfcMuxSet(r, CM_RFC_LINK_NONE);
        cmRfcMuxTimerDrop(r);
    }
}

// Saves closing a multiplexer that the same device is about to need again. On true the multiplexer
// belongs to the waiting connect, and the caller must not close it.
bool cmRfcCloseWaiterTakes(CmData *cm, CmAclRecord *r)
{
    theLogicalLink *slot = cm->rfcVar.connectionPtr;
    if (cm->rfcVar.connectState != CM_RFC_CLOSE_PENDING || !slot || slot->state != rfcConnect_s ||
        !deviceAddrEqual(&slot->addr, &r->addr))
        return false;
    // The link id makes the slot a user of the multiplexer in cmRfcMuxUsed, and the frame size is
    // the one kept on the record for it.
    slot->linkId = cmAclRfcMux(r);
    slot->maxFrameMux = r->rfcMuxFrame;
    cmRfcParnegStep(cm, slot);
    return true;
}

namespace {

void muxCloseTimeout(uint16_t index, void *)
{
    CmData *cm = cmData;
    if (!cm || index >= CM_ACL_RECORDS)
        return;
    CmAclRecord *r = &cm->dmSide.acl[index];
    // The timer has fired, so its id is dropped first; a later cmRfcMuxTimerDrop would otherwise
    // cancel an id that is no longer this record's.
    r->rfcTimer = TIMER_ID_NONE;
    uint8_t mux = cmAclRfcMux(r);
    // A waiting connect goes before the close; once it has taken the multiplexer, the record has
    // to keep the id.
    if (cmRfcCloseWaiterTakes(cm, r))
        return;
    // A slot may have come onto the multiplexer during the wait, so its use is checked again
    // before the close is requested.
    if (mux != CM_RFC_LINK_NONE && !cmRfcMuxUsed(cm, mux, nullptr))
        rfcRouteCloseReq(mux);
    cmAclRfcMuxSet(r, CM_RFC_LINK_NONE);
    cmAclRfcDlcSet(r, CM_RFC_CHANNEL_NONE);
}

} // namespace

// ---- answers ---------------------------------------------------------------------

void cmRfcRegisterCfmSend(QueueId queue, uint8_t channel, uint8_t result)
{
    auto *p = primNew<CmRegisterCfm>(CM_REGISTER_CFM);
    p->serverChannel = channel;
    p->result = result;
    sched_post_message(queue, CM_PRIM, p);
}

void cmRfcConnectAbleCfmSend(const theLogicalLink *slot, uint8_t result, uint16_t cause, uint8_t kind)
{
    auto *p = primNew<CmConnectAbleCfm>(CM_CONNECT_ABLE_CFM);
    p->addr = slot->addr;
    p->result = result;
    p->linkId = slot->linkId;
    p->serverChannel = slot->serverChannel;
    // The owner is told one less than maxFrameWanted, so 128 is reported as 127. The test keeps 0
    // at 0, where the subtraction would give 65535.
    p->maxFrameSize = slot->maxFrameWanted ? (uint16_t)(slot->maxFrameWanted - 1) : 0;
    p->cause = cause;
    p->causeKind = kind;
    sched_post_message(slot->owner, CM_PRIM, p);
}

void cmRfcDisconnectIndSend(const theLogicalLink *slot, uint8_t result, uint16_t cause, uint8_t kind)
{
    auto *p = primNew<CmDisconnectInd>(CM_DISCONNECT_IND);
    p->linkId = slot->linkId;
    p->serverChannel = slot->serverChannel;
    p->result = result;
    p->cause = cause;
    p->causeKind = kind;
    sched_post_message(slot->owner, CM_PRIM, p);
}

// Takes single values instead of a slot, so a connect can also be answered when it has none.
void cmRfcConnectCfmSend(QueueId queue, const BdAddr *addr, uint8_t result, uint8_t linkId, uint8_t channel,
                         uint16_t frame, uint8_t portGiven, const RfcPortParams *port, uint16_t cause, uint8_t kind)
{
    auto *p = primNew<CmConnectCfm>(CM_CONNECT_CFM);
    p->addr = *addr;
    p->result = result;
    p->linkId = linkId;
    p->serverChannel = channel;
    p->maxFrameSize = frame;
    p->portParamsGiven = portGiven;
    // Without port parameters the field stays as primNew left it. portGiven is copied
    // independently of the pointer, so the caller has to keep the two in agreement.
    if (port)
        p->portParams = *port;
    p->cause = cause;
    p->causeKind = kind;
    sched_post_message(queue, CM_PRIM, p);
}

void cmRfcIncomingIndSend(QueueId queue, const BdAddr *addr)
{
    auto *p = primNew<CmRfcIncomingInd>(CM_RFC_INCOMING_IND);
    p->addr = *addr;
    sched_post_message(queue, CM_PRIM, p);
}

void cmRfcScDeregister(uint8_t channel)
{
    sched_post_message(scQueue, SC_PRIM, scBuildDeregisterReq(1, channel));
}

void cmRfcUnregisterReqSend(uint8_t channel)
{
    // Posted to the connection manager's own queue, so the unregistering runs as a request of its
    // own and not inside the handler that asks for it.
    sched_post_message(cmQueue, CM_PRIM, cmBuildUnregisterReq(channel));
}

// ---- builders --------------------------------------------------------------------

CmServerChannelReq *cmBuildUnregisterReq(uint8_t serverChannel)
{
    auto *p = primNew<CmServerChannelReq>(CM_UNREGISTER_REQ);
    p->serverChannel = serverChannel;
    return p;
}

// Same layout as the unregister request; only the type tells the two apart.
CmServerChannelReq *cmBuildFreeServerChannelReq(uint8_t serverChannel)
{
    auto *p = primNew<CmServerChannelReq>(CM_FREE_SERVER_CHANNEL_REQ);
    p->serverChannel = serverChannel;
    return p;
}

CmConnectExtReq *cmBuildConnectExtReq(uint16_t queue, uint8_t localServerChannel, uint8_t remoteServerChannel,
                                      uint16_t maxFrameSize, uint16_t security, BdAddr addr)
{
    auto *p = primNew<CmConnectExtReq>(CM_CONNECT_EXT_REQ);
    p->queueId = queue;
    p->localServerChannel = localServerChannel;
    // The message shares its struct with CM_CONNECT_REQ, so the channel travels in the handle
    // field, and only the type tells the receiver which of the two it holds.
    p->serviceHandle = remoteServerChannel;
    p->maxFrameSize = maxFrameSize;
    p->security = security;
    p->addr = addr;
    return p;
}
