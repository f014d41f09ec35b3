// Event subscription, the broadcast to subscribers and the event senders.
#include "drivers/profile_managers/connection_manager/cm_events.h"

#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "stack/dm/dm_prim.h"

namespace {

// Keeps a linked list of subscriber queues and turns device manager primitives into link events
// for them. A subscription request is confirmed first, then the newly wanted kinds of event are
// replayed from the stored ACL, RFCOMM and L2CAP records. Later changes come through
// cmEventBroadcast, which filters each subscriber by mask and flags and calls the given sender
// once for each that passes. A sender allocates a fresh message per call, so no two subscribers
// share one. The list hangs off CmData and is changed only by the subscribe handler and the final
// free.
bool acl_in_use(const CmAclRecord &r)
{
    return !deviceAddrIsZero(&r.addr);
}

// Searches the RFCOMM links before the L2CAP ones and returns the first match, or null. The
// pointer goes into the live connection record, so it is good only as long as that record is.
const CmScoLink *sco_by_handle(const CmData *cm, uint16_t handle)
{
    for (const theLogicalLink &l : cm->rfcVar.connectionVar)
        if (l.sco.handle == handle)
            return &l.sco;
    for (const l2CaConnection &c : cm->l2caVar.connectVar)
        if (c.sco.handle == handle)
            return &c.sco;
    return nullptr;
}

void post(uint16_t queue, void *ind)
{
    sched_post_message(queue, CM_PRIM, ind);
}

// Builds the connect event from a stored link instead of a device manager confirm. It writes
// neither outcome nor incoming, because neither is taken from the stored record.
void sync_state_send(uint16_t queue, const BdAddr &addr, const CmScoLink &sco)
{
    CmEvSyncConnectInd *ind = primNew<CmEvSyncConnectInd>(CM_EV_SYNC_CONNECT_IND);
    ind->addr = addr;
    ind->handle = sco.handle;
    ind->linkType = sco.linkType;
    ind->txInterval = sco.txInterval;
    ind->retxWindow = sco.retxWindow;
    ind->rxPacketLength = sco.rxPacketLength;
    ind->txPacketLength = sco.txPacketLength;
    ind->airMode = sco.airMode;
    ind->params = sco.params;
    post(queue, ind);
}

// Tells one queue the present state behind a single mask bit, from stored records. It bypasses
// passes(), so the subscriber's flags do not filter a replay. One bit per call is required, since
// a combined mask would match no case.
void replay(CmData *cm, uint16_t queue, uint32_t bit)
{
    switch (bit) {
    case CM_EV_MASK_READY:
        // The ready sender reads no primitive, so null is fine here. It posts nothing during
        // start-up, and the replay then yields no ready event.
        cmEvReadySend(cm, queue, nullptr, nullptr);
        break;
    case CM_EV_MASK_ACL:
        for (const CmAclRecord &r : cm->dmSide.acl) {
            if (!acl_in_use(r))
                continue;
            CmEvAclConnectInd *ind = primNew<CmEvAclConnectInd>(CM_EV_ACL_CONNECT_IND);
            ind->addr = r.addr;
            ind->incoming = r.incoming;
            ind->classOfDevice = r.classOfDevice;
            post(queue, ind);
        }
        break;
    case CM_EV_MASK_SYNC:
        for (const theLogicalLink &l : cm->rfcVar.connectionVar)
            if (l.state == rfcConnected_s && l.sco.handle <= CM_SCO_HANDLE_LAST_REAL)
                sync_state_send(queue, l.addr, l.sco);
        for (const l2CaConnection &c : cm->l2caVar.connectVar)
            if (c.state == l2capConnected_s && c.sco.handle <= CM_SCO_HANDLE_LAST_REAL)
                sync_state_send(queue, c.addr, c.sco);
        break;
    case CM_EV_MASK_ROLE:
        for (const CmAclRecord &r : cm->dmSide.acl) {
            if (!acl_in_use(r))
                continue;
            CmEvRoleChangeInd *ind = primNew<CmEvRoleChangeInd>(CM_EV_ROLE_CHANGE_IND);
            ind->addr = r.addr;
            ind->role = r.role;
            post(queue, ind);
        }
        break;
    case CM_EV_MASK_MODE:
        for (const CmAclRecord &r : cm->dmSide.acl) {
            if (!acl_in_use(r))
                continue;
            CmEvModeChangeInd *ind = primNew<CmEvModeChangeInd>(CM_EV_MODE_CHANGE_IND);
            ind->addr = r.addr;
            ind->mode = r.mode;
            ind->interval = r.interval;
            post(queue, ind);
        }
        // Sniff subrating has no mask bit of its own and is replayed under the mode bit. The
        // second pass puts these events after the mode events of all links, and links without
        // subrating are left out.
        for (const CmAclRecord &r : cm->dmSide.acl) {
            if (!acl_in_use(r) || !r.subrating)
                continue;
            CmEvSniffSubratingInd *ind = primNew<CmEvSniffSubratingInd>(CM_EV_SNIFF_SUBRATING_IND);
            ind->addr = r.addr;
            // The array order is fixed: transmit latency, receive latency, remote timeout, local
            // timeout. Whoever fills subratingValues must keep to it.
            ind->maxTxLatency = r.subratingValues[0];
            ind->maxRxLatency = r.subratingValues[1];
            ind->minRemoteTimeout = r.subratingValues[2];
            ind->minLocalTimeout = r.subratingValues[3];
            post(queue, ind);
        }
        break;
    case CM_EV_MASK_LSTO:
        for (const CmAclRecord &r : cm->dmSide.acl) {
            if (!acl_in_use(r))
                continue;
            CmEvLstoInd *ind = primNew<CmEvLstoInd>(CM_EV_LINK_SUPERVISION_TIMEOUT_IND);
            ind->addr = r.addr;
            ind->timeout = r.lsto;
            post(queue, ind);
        }
        break;
    default:
        break;
    }
}

// Decides whether a broadcast reaches one subscriber: the queue must not be 0xFFFF and the mask
// must hold the bit. Success then needs flag bit 0, while failure needs all of
// CM_EV_FAILURE_FLAGS. Flags of 1 thus hear successes only; 0xFFFFFFFF hears both, as bit 28 is
// not looked at.
bool passes(const CmEventSubscriber &s, uint32_t bit, uint8_t outcome)
{
    if (s.queue == 0xFFFF || !(s.mask & bit))
        return false;
    if (outcome == 0)
        return (s.flags & 1u) != 0;
    return (s.flags & CM_EV_FAILURE_FLAGS) == CM_EV_FAILURE_FLAGS;
}

} // namespace

// The list is kept in subscription order; one entry per queue, so its
// length is bounded by the number of tasks.
static void broadcast_from(CmData *cm, CmEventSubscriber *s, CmEvSender sender, uint32_t bit, uint8_t outcome,
                           const void *prim, const uint8_t *extra)
{
    if (!s)
        return;
    // Recursing before sending makes the tail of the list hear first: queues subscribed as A, B, C
    // are served C, B, A. It costs one stack frame per subscriber.
    broadcast_from(cm, s->next, sender, bit, outcome, prim, extra);
    if (passes(*s, bit, outcome))
        sender(cm, s->queue, prim, extra);
}

// The sender casts prim to its own device manager type without a check, so sender and primitive
// must belong together. The primitive is only read here and remains the caller's to free.
void cmEventBroadcast(CmData *cm, CmEvSender sender, uint32_t bit, uint8_t outcome, const void *prim,
                      const uint8_t *extra)
{
    broadcast_from(cm, cm->subscribers, sender, bit, outcome, prim, extra);
}

void cmEvReadySend(CmData *cm, uint16_t queue, const void *, const uint8_t *)
{
    if (cm->globalState == startup_s)
        return;
    post(queue, primNew<CmTypeOnly>(CM_EV_READY_IND));
}

void cmEvAclConnectSend(CmData *, uint16_t queue, const void *prim, const uint8_t *extra)
{
    const DmAclOpenedInd *dm = (const DmAclOpenedInd *)prim;
    CmEvAclConnectInd *ind = primNew<CmEvAclConnectInd>(CM_EV_ACL_CONNECT_IND);
    ind->addr = dm->addr;
    // For this event the extra byte is the outcome; without one the connection counts as
    // successful.
    ind->outcome = extra ? *extra : 0;
    ind->incoming = dm->incoming;
    ind->classOfDevice = dm->cod;
    post(queue, ind);
}

void cmEvAclDisconnectSend(CmData *, uint16_t queue, const void *prim, const uint8_t *extra)
{
    const DmAclClosedInd *dm = (const DmAclClosedInd *)prim;
    CmEvAclDisconnectInd *ind = primNew<CmEvAclDisconnectInd>(CM_EV_ACL_DISCONNECT_IND);
    ind->addr = dm->addr;
    // The extra byte carries the reason here, with 31 as the fallback when the caller passes none.
    ind->reason = extra ? *extra : 31;
    post(queue, ind);
}

void cmEvSyncConnectSend(CmData *cm, uint16_t queue, const void *prim, const uint8_t *extra)
{
    const DmSyncConnectCfm *dm = (const DmSyncConnectCfm *)prim;
    CmEvSyncConnectInd *ind = primNew<CmEvSyncConnectInd>(CM_EV_SYNC_CONNECT_IND);
    ind->addr = dm->addr;
    ind->outcome = dm->status;
    // The outcome comes from the primitive for this event, which leaves the extra byte to carry
    // the direction.
    ind->incoming = extra ? *extra : 0;
    ind->handle = dm->handle;
    ind->linkType = dm->linkType;
    ind->txInterval = dm->txInterval;
    ind->retxWindow = dm->retransWindow;
    ind->rxPacketLength = dm->rxPacketLength;
    ind->txPacketLength = dm->txPacketLength;
    ind->airMode = dm->airMode;
    // The negotiated values come from the confirm, but params exist only in the link record. If no
    // record has this handle, params is left unwritten.
    if (const CmScoLink *sco = sco_by_handle(cm, dm->handle))
        ind->params = sco->params;
    post(queue, ind);
}

// Serves two primitives of different layout, told apart by the leading type field. Anything that
// is not the confirm is read as DmSyncDisconnectInd, so no third type may be passed.
void cmEvSyncDisconnectSend(CmData *, uint16_t queue, const void *prim, const uint8_t *)
{
    CmEvSyncDisconnectInd *ind = primNew<CmEvSyncDisconnectInd>(CM_EV_SYNC_DISCONNECT_IND);
    if (*(const PrimType *)prim == DM_SYNC_DISCONNECT_CFM) {
        const DmSyncDisconnectCfm *dm = (const DmSyncDisconnectCfm *)prim;
        ind->addr = dm->addr;
        ind->outcome = dm->status;
        ind->handle = dm->handle;
        // The confirm branch takes no reason from its primitive and reports the fixed value 31;
        // the indication branch passes on the real one.
        ind->reason = 31;
    } else {
        const DmSyncDisconnectInd *dm = (const DmSyncDisconnectInd *)prim;
        ind->addr = dm->addr;
        ind->handle = dm->handle;
        ind->reason = dm->reason;
    }
    post(queue, ind);
}

void cmEvRoleChangeSend(CmData *, uint16_t queue, const void *prim, const uint8_t *)
{
    const DmRoleChangeInd *dm = (const DmRoleChangeInd *)prim;
    CmEvRoleChangeInd *ind = primNew<CmEvRoleChangeInd>(CM_EV_ROLE_CHANGE_IND);
    ind->addr = dm->addr;
    ind->outcome = dm->status;
    ind->role = dm->role;
    post(queue, ind);
}

void cmEvModeChangeSend(CmData *, uint16_t queue, const void *prim, const uint8_t *)
{
    const DmModeChangeInd *dm = (const DmModeChangeInd *)prim;
    CmEvModeChangeInd *ind = primNew<CmEvModeChangeInd>(CM_EV_MODE_CHANGE_IND);
    ind->addr = dm->addr;
    ind->outcome = dm->status;
    ind->mode = dm->mode;
    ind->interval = dm->interval;
    post(queue, ind);
}

void cmEvSniffSubratingSend(CmData *, uint16_t queue, const void *prim, const uint8_t *)
{
    const DmSniffSubratingInd *dm = (const DmSniffSubratingInd *)prim;
    CmEvSniffSubratingInd *ind = primNew<CmEvSniffSubratingInd>(CM_EV_SNIFF_SUBRATING_IND);
    ind->addr = dm->addr;
    ind->outcome = dm->status;
    ind->maxTxLatency = dm->maxTxLatency;
    ind->maxRxLatency = dm->maxRxLatency;
    ind->minRemoteTimeout = dm->minRemoteTimeout;
    ind->minLocalTimeout = dm->minLocalTimeout;
    post(queue, ind);
}

void cmEvLstoSend(CmData *, uint16_t queue, const void *prim, const uint8_t *)
{
    const DmLinkSupervisionTimeoutInd *dm = (const DmLinkSupervisionTimeoutInd *)prim;
    CmEvLstoInd *ind = primNew<CmEvLstoInd>(CM_EV_LINK_SUPERVISION_TIMEOUT_IND);
    ind->addr = dm->addr;
    ind->timeout = dm->timeout;
    post(queue, ind);
}

void cmSubscribeEventsCfmSend(uint16_t queue, uint32_t mask)
{
    CmSubscribeEventsCfm *cfm = primNew<CmSubscribeEventsCfm>(CM_SUBSCRIBE_EVENTS_CFM);
    cfm->mask = mask;
    post(queue, cfm);
}

// Adds to, renews or ends a subscription. Bits accumulate over requests, so a smaller mask does
// not drop any; only a mask without known bits unsubscribes, as 0 does, or 0x40, since 0x40 & 0x3F
// is 0.
void cmSubscribeEventsHandler(CmData *cm)
{
    const CmSubscribeEventsReq *req = (const CmSubscribeEventsReq *)cm->recvMsgP;
    // Walking a pointer to the link lets one loop serve both removal and appending: it stops at
    // the matching entry or at the null end of the list.
    CmEventSubscriber **link = &cm->subscribers;
    while (*link && (*link)->queue != req->queueId)
        link = &(*link)->next;
    uint32_t wanted = req->mask & CM_EV_MASK_ALL;
    if (wanted == 0) {
        if (CmEventSubscriber *gone = *link) {
            *link = gone->next;
            pfree(gone);
        }
        // The confirm goes out even when the queue had no entry, so unsubscribing twice is
        // harmless to the requester.
        cmSubscribeEventsCfmSend(req->queueId, 0);
        return;
    }
    if (!*link) {
        CmEventSubscriber *s = (CmEventSubscriber *)sched_zalloc(sizeof(CmEventSubscriber));
        s->queue = req->queueId;
        *link = s;
    }
    CmEventSubscriber *s = *link;
    // Flags are replaced by each request, unlike the mask, which is merged.
    s->flags = req->flags;
    uint32_t old = s->mask;
    // The confirm is posted ahead of the replay so that the subscriber learns its full mask before
    // the first event.
    cmSubscribeEventsCfmSend(req->queueId, old | wanted);
    // Only bits that are new get replayed. With old 0x02 and wanted 0x06 the confirm says 0x06 and
    // just 0x04 is replayed. Going from the lowest bit up puts a link's ACL event before its role
    // and mode events.
    for (uint32_t bit = CM_EV_MASK_READY; bit <= CM_EV_MASK_LSTO; bit <<= 1)
        if ((wanted & bit) && !(old & bit))
            replay(cm, s->queue, bit);
    s->mask = old | wanted;
}

void cmEventSubscribersFree(CmData *cm)
{
    while (CmEventSubscriber *s = cm->subscribers) {
        // The head moves on before the entry is freed, because next lives inside it.
        cm->subscribers = s->next;
        pfree(s);
    }
}
