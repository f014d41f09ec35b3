// The AVRCP manager's connection: connecting out, accepting, the race of
// both at once (the phone's channel wins and the own attempt is cancelled),
// cancel, release, and the posting helpers the handler files share.
#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "profiles/avrcp_inst.h"
#include "profiles/common_lib.h"

namespace {

// Runs AVRCP connections between the application and the connection manager. Requests from the
// application create, cancel or release a connection record, and the manager's confirms and
// indications move that record through its states until it is reported or removed. Each record
// counts against connectionLimit from the moment it is added, even while still connecting. When an
// own connect takes the last place, the standing accept is withdrawn first, and inst->action
// remembers what waits for that. Messages saved during an exchange are released by
// avrcpRestoreSaved when it ends.
constexpr int LINE_CONNECT_REQ = 222;
// Printed after the # in the log, this and the next number tell the two failure places in
// avrcpCmConnectCfm apart.
constexpr int LINE_CONNECT_CFM = 313;
constexpr int LINE_CONNECT_CFM_CONNECTED = 356;

// Returns the smallest id not in use, so 1 when 0 and 2 are taken. AVRCP_NO_CONNECTION is never
// given out as an id and means that none is left.
uint8_t lowestFreeId(AvrcpInstance *inst)
{
    for (uint8_t id = 0; id < AVRCP_NO_CONNECTION; id++)
        if (!avrcpFindById(inst, id))
            return id;
    return AVRCP_NO_CONNECTION;
}

AvrcpConnection *connecting(AvrcpInstance *inst)
{
    for (AvrcpConnection *c = inst->connections; c; c = c->next)
        if (c->state == AVRCP_CONN_CONNECTING)
            return c;
    return nullptr;
}

void takeChannel(AvrcpConnection *c, const CmL2caConnectCfm *m)
{
    c->state = AVRCP_CONN_CONNECTED;
    c->cid = m->cid;
    c->mtu = m->mtu;
    // A local PSM of zero in the message falls back to AVRCP_PSM.
    c->psm = m->localPsm ? m->localPsm : AVRCP_PSM;
}

// A connect waiting for the accept withdrawal goes out now.
void completeWaitingConnect(AvrcpInstance *inst)
{
    // The record may be gone or may have changed state while the withdrawal ran; then there is
    // nothing to send.
    AvrcpConnection *c = connecting(inst);
    if (c)
        avrcpPostConnect(inst, c);
}

void completeWaitingDeactivate(AvrcpInstance *inst)
{
    avrcpSendResultCfm(inst->appQueue, AVRCP_DEACTIVATE_CFM, AVRCP_OK);
    avrcpRestoreSaved(inst);
}

// A cancel of a connect request still saved behind a running exchange.
bool cancelSavedConnect(AvrcpInstance *inst, const BdAddr &addr)
{
    MsgSaveQueue kept = nullptr;
    MsgClass cls;
    void *msg;
    bool found = false;
    while (msgSaveQueueTake(&inst->saved, &cls, &msg)) {
        const AvrcpConnectReq *r = (const AvrcpConnectReq *)msg;
        // The class is tested before the type, because only an AVRCP_PRIM message may be read as a
        // request. Once found is set, later matches are kept.
        if (!found && cls == AVRCP_PRIM && r->type == AVRCP_CONNECT_REQ && bdAddrSame(&r->addr, &addr)) {
            found = true;
            avrcpFreeDownPrim(msg);
            continue;
        }
        msgSaveQueuePut(&kept, cls, msg);
    }
    inst->saved = kept;
    return found;
}

} // namespace

void avrcpToCm(void *req)
{
    sched_post_message(cmQueue, CM_PRIM, req);
}

void avrcpToApp(AvrcpInstance *inst, void *msg)
{
    sched_post_message(inst->appQueue, AVRCP_PRIM, msg);
}

void avrcpToStatusOrApp(AvrcpInstance *inst, void *msg)
{
    sched_post_message(inst->statusQueue != QUEUE_ID_NONE ? inst->statusQueue : inst->appQueue, AVRCP_PRIM, msg);
}

// Sent only when a separate status queue exists. An application that serves as its own status
// receiver already learns of the change from its connect and disconnect messages.
void avrcpSendStatusInd(AvrcpInstance *inst, uint8_t connected, uint8_t connectionId)
{
    if (inst->statusQueue == QUEUE_ID_NONE || inst->statusQueue == inst->appQueue)
        return;
    AvrcpStatusInd *m = (AvrcpStatusInd *)sched_zalloc(sizeof *m);
    m->type = AVRCP_STATUS_IND;
    m->connected = connected;
    m->connectionId = connectionId;
    sched_post_message(inst->statusQueue, AVRCP_PRIM, m);
}

void avrcpSendConnectCfm(AvrcpInstance *inst, uint8_t result, const BdAddr &addr, uint16_t mtu, uint8_t connectionId)
{
    AvrcpConnectCfm *m = (AvrcpConnectCfm *)sched_zalloc(sizeof *m);
    m->type = AVRCP_CONNECT_CFM;
    m->result = result;
    m->addr = addr;
    m->mtu = mtu;
    m->connectionId = connectionId;
    avrcpToApp(inst, m);
}

void avrcpSendResultCfm(uint16_t queue, PrimType type, uint8_t result)
{
    AvrcpResultCfm *m = (AvrcpResultCfm *)sched_zalloc(sizeof *m);
    m->type = type;
    m->result = result;
    sched_post_message(queue, AVRCP_PRIM, m);
}

AvrcpConnection *avrcpFindByAddr(AvrcpInstance *inst, const BdAddr &addr)
{
    for (AvrcpConnection *c = inst->connections; c; c = c->next)
        if (bdAddrSame(&c->addr, &addr))
            return c;
    return nullptr;
}

// Only connected and disconnecting records match, as cid is not a live channel while a connect is
// running. A cancelled record that did get a channel is not found here, so avrcpCmDisconnectInd
// looks for it separately.
AvrcpConnection *avrcpFindByCid(AvrcpInstance *inst, uint16_t cid)
{
    for (AvrcpConnection *c = inst->connections; c; c = c->next)
        if (c->cid == cid && (c->state == AVRCP_CONN_CONNECTED || c->state == AVRCP_CONN_DISCONNECTING))
            return c;
    return nullptr;
}

AvrcpConnection *avrcpFindById(AvrcpInstance *inst, uint8_t connectionId)
{
    for (AvrcpConnection *c = inst->connections; c; c = c->next)
        if (c->connectionId == connectionId)
            return c;
    return nullptr;
}

AvrcpConnection *avrcpAddConnection(AvrcpInstance *inst, const BdAddr &addr, uint8_t state)
{
    AvrcpConnection *c = (AvrcpConnection *)sched_zalloc(sizeof(AvrcpConnection));
    c->addr = addr;
    c->psm = AVRCP_PSM;
    // The id is chosen before the record is linked. Linked first, its zeroed id would make 0 look
    // taken.
    c->connectionId = lowestFreeId(inst);
    c->state = state;
    c->searchState = AVRCP_SEARCH_WAITING;
    c->maySend = 1;
    c->next = inst->connections;
    inst->connections = c;
    inst->connectionCount++;
    return c;
}

// Unlinks and frees the record, so callers copy what they still need from it beforehand. A record
// that is not in the list is left alone.
void avrcpRemoveConnection(AvrcpInstance *inst, AvrcpConnection *c)
{
    for (AvrcpConnection **p = &inst->connections; *p; p = &(*p)->next) {
        if (*p != c)
            continue;
        *p = c->next;
        avrcpFreeConnectionData(c);
        pfree(c);
        if (inst->connectionCount)
            inst->connectionCount--;
        return;
    }
}

void avrcpPostConnect(AvrcpInstance *inst, AvrcpConnection *c)
{
    avrcpToCm(cmBuildL2caConnectReq(avrcpQueue, c->addr, AVRCP_PSM, AVRCP_PSM, inst->outgoingSecurity));
}

// Expects cid and mtu to be set by takeChannel. The incoming flag decides whether the application
// sees an indication or the confirm of its own request.
void avrcpConnectionUp(AvrcpInstance *inst, AvrcpConnection *c)
{
    if (c->incoming) {
        AvrcpConnectInd *m = (AvrcpConnectInd *)sched_zalloc(sizeof *m);
        m->type = AVRCP_CONNECT_IND;
        m->addr = c->addr;
        m->mtu = c->mtu;
        m->connectionId = c->connectionId;
        avrcpToApp(inst, m);
    } else {
        avrcpSendConnectCfm(inst, AVRCP_OK, c->addr, c->mtu, c->connectionId);
    }
    avrcpSendStatusInd(inst, 1, c->connectionId);
    avrcpToCm(cmBuildL2caModeChangeReq(c->cid, AVRCP_SNIFF_MODE));
    avrcpNextSearch(inst);
}

void avrcpConnectReqIdle(AvrcpInstance *inst)
{
    const AvrcpConnectReq *r = (const AvrcpConnectReq *)inst->current;
    // The queue is taken from the request before any check, so refusals also reach the one who
    // asked.
    inst->appQueue = r->queueId;
    if (!avrcpHasRecord(inst)) {
        avrcpSendConnectCfm(inst, AVRCP_RESULT_NOT_REGISTERED, r->addr, 0, AVRCP_NO_CONNECTION);
        return;
    }
    if (avrcpFindByAddr(inst, r->addr)) {
        DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "AvrcpConnectReqIdleState", LINE_CONNECT_REQ);
        avrcpSendConnectCfm(inst, AVRCP_RESULT_ALREADY_CONNECTED, r->addr, 0, AVRCP_NO_CONNECTION);
        return;
    }
    if (inst->connectionCount >= inst->connectionLimit) {
        avrcpSendConnectCfm(inst, AVRCP_RESULT_NO_CONNECTION_FREE, r->addr, 0, AVRCP_NO_CONNECTION);
        return;
    }
    AvrcpConnection *c = avrcpAddConnection(inst, r->addr, AVRCP_CONN_CONNECTING);
    // The new record is already counted. With a limit of 1 the count is now 1, so a running accept
    // must go before the connect may be sent; with a limit of 2 both can run side by side.
    if (inst->connectionCount >= inst->connectionLimit && inst->acceptState == AVRCP_ACCEPTING) {
        avrcpToCm(cmBuildL2caCancelConnectAbleReq(avrcpQueue, AVRCP_PSM));
        inst->acceptState = AVRCP_NOT_ACCEPTING;
        inst->action = AVRCP_WAIT_CONNECT;
    } else {
        avrcpPostConnect(inst, c);
    }
    inst->state = AVRCP_ST_BUSY;
}

void avrcpConnectNoRecord(AvrcpInstance *inst)
{
    const AvrcpConnectReq *r = (const AvrcpConnectReq *)inst->current;
    inst->appQueue = r->queueId;
    avrcpSendConnectCfm(inst, AVRCP_RESULT_NOT_REGISTERED, r->addr, 0, AVRCP_NO_CONNECTION);
}

void avrcpConnectCancelReq(AvrcpInstance *inst)
{
    const AvrcpConnectReq *r = (const AvrcpConnectReq *)inst->current;
    AvrcpConnection *c = avrcpFindByAddr(inst, r->addr);
    if (!c) {
        // Without a record the connect may still be waiting in the saved queue. If it is not there
        // either, the cancel is ignored.
        if (cancelSavedConnect(inst, r->addr))
            avrcpSendConnectCfm(inst, AVRCP_RESULT_CANCELLED, r->addr, 0, AVRCP_NO_CONNECTION);
        return;
    }
    if (c->state == AVRCP_CONN_CONNECTING) {
        // Clearing the action also keeps the later confirm of the withdrawal from sending a
        // connect.
        if (inst->action == AVRCP_WAIT_CONNECT || inst->action == AVRCP_WAIT_CONNECT_AFTER_ACCEPT) {
            // Its connect never went out: nothing will answer it.
            inst->action = AVRCP_WAIT_NONE;
            // The confirm reads the address from the record, so it must come before the removal.
            // The accept is asked for again only once the place is free.
            avrcpSendConnectCfm(inst, AVRCP_RESULT_CANCELLED, c->addr, 0, AVRCP_NO_CONNECTION);
            avrcpRemoveConnection(inst, c);
            avrcpArmAccept(inst);
            avrcpRestoreSaved(inst);
            return;
        }
        avrcpToCm(cmBuildL2caCancelConnectReq(avrcpQueue, c->addr, AVRCP_PSM));
        // The record stays, because the connect may still succeed before the cancel arrives;
        // avrcpCmConnectCfm then settles it.
        c->state = AVRCP_CONN_CANCELLED;
    } else if (c->state == AVRCP_CONN_CONNECTED) {
        avrcpToCm(cmBuildL2caReleaseReq(c->cid));
        c->state = AVRCP_CONN_DISCONNECTING;
        avrcpCancelSearch(inst, c);
    }
}

void avrcpDisconnectReq(AvrcpInstance *inst)
{
    const AvrcpDisconnectReq *r = (const AvrcpDisconnectReq *)inst->current;
    AvrcpConnection *c = avrcpFindById(inst, r->connectionId);
    if (!c || c->state != AVRCP_CONN_CONNECTED)
        return;
    avrcpToCm(cmBuildL2caReleaseReq(c->cid));
    // The record is kept until the disconnect indication arrives, and this state makes the reason
    // there read as an own release.
    c->state = AVRCP_CONN_DISCONNECTING;
    avrcpCancelSearch(inst, c);
    inst->state = AVRCP_ST_BUSY;
}

void avrcpCmConnectCfm(AvrcpInstance *inst, void *msg)
{
    const CmL2caConnectCfm *m = (const CmL2caConnectCfm *)msg;
    AvrcpConnection *c = avrcpFindByAddr(inst, m->addr);
    if (!c) {
        // A channel that opened for an address without a record has no owner, so it is released.
        if (m->result == CM_L2CA_RESULT_SUCCESS)
            avrcpToCm(cmBuildL2caReleaseReq(m->cid));
    } else if (c->state == AVRCP_CONN_CONNECTING) {
        if (m->result == CM_L2CA_RESULT_SUCCESS) {
            takeChannel(c, m);
            avrcpConnectionUp(inst, c);
        } else {
            DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "AvrcpCmL2caConnectCfmHandler", LINE_CONNECT_CFM);
            uint8_t result = m->result == CM_L2CA_RESULT_NO_SLOT ? AVRCP_RESULT_NO_CONNECTION_FREE
                                                                 : AVRCP_RESULT_ALREADY_CONNECTED;
            avrcpSendConnectCfm(inst, result, m->addr, 0, AVRCP_NO_CONNECTION);
            avrcpRemoveConnection(inst, c);
            // The accept withdrawn for this attempt comes back.
            avrcpArmAccept(inst);
        }
    } else if (c->state == AVRCP_CONN_CANCELLED) {
        if (m->result == CM_L2CA_RESULT_SUCCESS) {
            // The channel opened despite the cancel. Its cid is stored so that the disconnect
            // indication can find this record, and the application gets its cancelled confirm only
            // then.
            c->cid = m->cid;
            avrcpToCm(cmBuildL2caReleaseReq(m->cid));
        } else {
            avrcpSendConnectCfm(inst, AVRCP_RESULT_CANCELLED, m->addr, 0, AVRCP_NO_CONNECTION);
            avrcpRemoveConnection(inst, c);
            avrcpArmAccept(inst);
        }
    } else if (c->state == AVRCP_CONN_CONNECTED) {
        // The phone's channel took over this record while the own connect was out. The request is
        // answered now, and a second channel with another cid is released; the same cid is the one
        // in use.
        DLOGD("%s #%d CONNECT_ATTEMPT_FAILED\n", "AvrcpCmL2caConnectCfmHandler", LINE_CONNECT_CFM_CONNECTED);
        avrcpSendConnectCfm(inst, AVRCP_RESULT_ALREADY_CONNECTED, m->addr, 0, AVRCP_NO_CONNECTION);
        if (m->result == CM_L2CA_RESULT_SUCCESS && m->cid != c->cid)
            avrcpToCm(cmBuildL2caReleaseReq(m->cid));
    }
    avrcpRestoreSaved(inst);
}

void avrcpCmConnectAbleCfm(AvrcpInstance *inst, void *msg)
{
    const CmL2caConnectCfm *m = (const CmL2caConnectCfm *)msg;
    if (m->result == CM_L2CA_RESULT_SUCCESS) {
        AvrcpConnection *c = avrcpFindByAddr(inst, m->addr);
        bool activated = inst->activationCount > 0;
        if (!c && activated && inst->connectionCount < inst->connectionLimit) {
            c = avrcpAddConnection(inst, m->addr, AVRCP_CONN_CONNECTED);
            // The flag must be set before avrcpConnectionUp, which picks the message to the
            // application by it.
            c->incoming = 1;
            takeChannel(c, m);
            avrcpConnectionUp(inst, c);
        } else if (c && c->state == AVRCP_CONN_CONNECTING && activated &&
                   inst->connectionCount >= inst->connectionLimit) {
            // The phone connected while our own connect ran: one connection,
            // the phone's.
            bool sent = inst->action != AVRCP_WAIT_CONNECT && inst->action != AVRCP_WAIT_CONNECT_AFTER_ACCEPT;
            if (sent)
                avrcpToCm(cmBuildL2caCancelConnectReq(avrcpQueue, c->addr, AVRCP_PSM));
            inst->action = AVRCP_WAIT_NONE;
            c->incoming = 1;
            takeChannel(c, m);
            avrcpConnectionUp(inst, c);
            if (!sent) {
                // No confirm of our own connect will come to answer the
                // application's request: it is answered as one that went
                // out and met the phone's connection.
                avrcpSendConnectCfm(inst, AVRCP_RESULT_ALREADY_CONNECTED, c->addr, 0, AVRCP_NO_CONNECTION);
                avrcpRestoreSaved(inst);
            }
        } else {
            // This covers an instance that is not activated, a limit already reached by other
            // devices, and a record in a state that cannot take the channel.
            avrcpToCm(cmBuildL2caReleaseReq(m->cid));
        }
    }
    // The accept ended with this confirm, so it is posted again while places remain. With a limit
    // of 2 and one phone connected, a second may still come.
    if (inst->acceptState == AVRCP_ACCEPTING && inst->activationCount &&
        inst->connectionCount < inst->connectionLimit)
        avrcpPostAccept(inst);
    else
        inst->acceptState = AVRCP_NOT_ACCEPTING;
    // The withdrawal came too late to stop the accept, so what waited for it goes on now that the
    // accept has ended. A connect replaced by the phone's channel above has cleared the action and
    // is not sent.
    if (inst->action == AVRCP_WAIT_DEACTIVATE_AFTER_ACCEPT) {
        inst->action = AVRCP_WAIT_NONE;
        completeWaitingDeactivate(inst);
    } else if (inst->action == AVRCP_WAIT_CONNECT_AFTER_ACCEPT) {
        inst->action = AVRCP_WAIT_NONE;
        completeWaitingConnect(inst);
    }
}

void avrcpCmCancelConnectAbleCfm(AvrcpInstance *inst, void *msg)
{
    const CmL2caCancelConnectAbleCfm *m = (const CmL2caCancelConnectAbleCfm *)msg;
    // No accept being there counts as ended too, as nothing more will come from it. With other
    // results the waiting step is put off until avrcpCmConnectAbleCfm.
    bool ended = m->result == CM_L2CA_RESULT_SUCCESS || m->result == CM_L2CA_RESULT_NO_CONNECT_ABLE;
    if (inst->action == AVRCP_WAIT_DEACTIVATE) {
        inst->action = ended ? AVRCP_WAIT_NONE : AVRCP_WAIT_DEACTIVATE_AFTER_ACCEPT;
        if (ended)
            completeWaitingDeactivate(inst);
    } else if (inst->action == AVRCP_WAIT_CONNECT) {
        inst->action = ended ? AVRCP_WAIT_NONE : AVRCP_WAIT_CONNECT_AFTER_ACCEPT;
        if (ended)
            completeWaitingConnect(inst);
    }
}

void avrcpCmDisconnectInd(AvrcpInstance *inst, void *msg)
{
    const CmL2caDisconnectInd *m = (const CmL2caDisconnectInd *)msg;
    AvrcpConnection *c = avrcpFindByCid(inst, m->cid);
    if (!c) {
        // Second search, for a cancelled connect whose channel opened anyway and was then
        // released.
        for (AvrcpConnection *k = inst->connections; k && !c; k = k->next)
            if (k->state == AVRCP_CONN_CANCELLED && k->cid == m->cid)
                c = k;
        if (!c)
            return;
    }
    // State and id are copied because the record is freed before their last use.
    uint8_t was = c->state;
    uint8_t id = c->connectionId;
    if (was == AVRCP_CONN_CANCELLED) {
        // The application never heard of this connection as open, so it gets the confirm of its
        // connect request and no disconnect indication.
        avrcpSendConnectCfm(inst, AVRCP_RESULT_CANCELLED, c->addr, 0, AVRCP_NO_CONNECTION);
    } else {
        AvrcpDisconnectInd *d = (AvrcpDisconnectInd *)sched_zalloc(sizeof *d);
        d->type = AVRCP_DISCONNECT_IND;
        // A release asked for on this side is reported as such; otherwise the connection manager's
        // result is passed on.
        d->reason = was == AVRCP_CONN_DISCONNECTING ? (uint8_t)AVRCP_RESULT_RELEASED_OWN : m->result;
        d->connectionId = id;
        avrcpToApp(inst, d);
    }
    avrcpCancelSearch(inst, c);
    avrcpRemoveConnection(inst, c);
    avrcpSendStatusInd(inst, 0, id);
    avrcpArmAccept(inst);
    // Only a release or cancel begun here was holding messages back; a disconnect by the remote
    // ends no exchange of ours.
    if (was == AVRCP_CONN_DISCONNECTING || was == AVRCP_CONN_CANCELLED)
        avrcpRestoreSaved(inst);
}
