// The AV manager's signalling connections both ways, media channels coming
// up and going, releases, link loss, the link power modes, and the freeing
// of connections and streams.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_mode.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"
#include "profiles/common_lib.h"

namespace {

// The type must match T, because receivers pick the struct to cast to from the type field alone.
template <typename T> T *up(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

uint16_t capped_mtu(uint16_t mtu)
{
    return mtu > AV_MAX_MTU ? AV_MAX_MTU : mtu;
}

int connection_by_addr(const AvInstance *av, const BdAddr &addr)
{
    for (int i = 0; i < AV_MAX_CONNECTIONS; i++)
        if (av->connections[i].state != AV_CONN_FREE && bdAddrSame(&av->connections[i].addr, &addr))
            return i;
    return -1;
}

// Finds the lowest-numbered stream in either of two states; callers after a single state pass it
// twice. A negative connection matches streams of any connection.
int stream_in_state(const AvInstance *av, int connection, uint32_t a, uint32_t b)
{
    for (int i = 0; i < AV_MAX_STREAMS; i++) {
        const AvStream &s = av->streams[i];
        if ((s.state == a || s.state == b) && (connection < 0 || s.connection == connection))
            return i;
    }
    return -1;
}

void send_connect_cfm(AvInstance *av, uint8_t result, uint8_t connection, const BdAddr &addr, uint16_t mtu)
{
    AvConnectCfm *m = up<AvConnectCfm>(AV_CONNECT_CFM);
    m->result = result;
    m->connection = connection;
    m->addr = addr;
    m->mtu = mtu;
    avSendToApp(av, m);
}

void send_disconnect_ind(AvInstance *av, uint8_t connection, uint8_t reason)
{
    AvDisconnectInd *m = up<AvDisconnectInd>(AV_DISCONNECT_IND);
    m->connection = connection;
    m->reason = reason;
    avSendToApp(av, m);
}

void send_mtu_ind(AvInstance *av, uint8_t stream, uint16_t mtu)
{
    AvMediaMtuInd *m = up<AvMediaMtuInd>(AV_MEDIA_MTU_IND);
    m->stream = stream;
    m->mtu = mtu;
    avSendToMedia(av, m);
}

void release(uint16_t cid)
{
    avSendCm(cmBuildL2caReleaseReq(cid));
}

// Runs when a connection has been left alone for the sniff delay. The argument is the connection
// index and the pointer is the instance, which is ignored if it is no longer the current one.
void sniff_fired(uint16_t arg, void *ptr)
{
    AvInstance *av = (AvInstance *)ptr;
    if (av == nullptr || av != avInst || arg >= AV_MAX_CONNECTIONS)
        return;
    AvConnection *c = &av->connections[arg];
    // The timer has fired, so its id is forgotten before anything could try to cancel it.
    c->sniffTimer = TIMER_ID_NONE;
    if (c->state == AV_CONN_CONNECTED && c->linkMode != AV_MODE_SNIFF)
        avAskMode(c->cid, AV_MODE_SNIFF);
}

// Whether a saved command names the stream.
bool names_stream(const void *msg, uint8_t index)
{
    switch (*(const PrimType *)msg) {
    case AV_GET_CONFIGURATION_REQ:
    case AV_RECONFIGURE_REQ:
    case AV_OPEN_REQ:
    case AV_CLOSE_REQ:
    case AV_ABORT_REQ:
    case AV_SECURITY_CONTROL_REQ:
        return ((const AvStreamReq *)msg)->stream == index;
    case AV_START_REQ:
    case AV_SUSPEND_REQ: {
        const AvStreamListReq *m = (const AvStreamListReq *)msg;
        // Only the first listed stream decides: a start of streams 2 and 5 counts as a command of
        // stream 2 and is kept when stream 5 is freed.
        return m->count != 0 && m->streams != nullptr && m->streams[0] == index;
    }
    default:
        return false;
    }
}

// Drains the queue and rebuilds it from the messages that do not name the stream, so a later
// replay cannot act on a freed stream.
void drop_saved_of_stream(MsgSaveQueue *queue, uint8_t index)
{
    MsgSaveQueue kept = nullptr;
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(queue, &cls, &msg)) {
        if (names_stream(msg, index))
            avFreePrim(msg);
        else
            msgSaveQueuePut(&kept, cls, msg);
    }
    *queue = kept;
}

// Shared by channels the peer opened and channels opened from here. The wanted mode is remembered
// because avModeChangeIndHandler asks for it again if the media link gets parked.
void media_channel_up(AvInstance *av, int index, uint16_t cid, uint16_t mtu)
{
    AvStream *s = &av->streams[index];
    s->mediaCid = cid;
    s->mediaMtu = capped_mtu(mtu);
    s->wantedMode = AV_MODE_SNIFF;
    send_mtu_ind(av, (uint8_t)index, s->mediaMtu);
    avAskMode(cid, AV_MODE_SNIFF);
}

} // namespace

void avAskMode(uint16_t cid, uint8_t mode)
{
    avSendCm(cmBuildL2caModeChangeReq(cid, mode));
}

void avStartSniffTimer(AvInstance *av, uint8_t connection)
{
    AvConnection *c = &av->connections[connection];
    // Cancelling first leaves at most one timer per connection, and each call starts the delay
    // afresh.
    if (c->sniffTimer != TIMER_ID_NONE)
        sched_cancel_timer(c->sniffTimer, nullptr, nullptr);
    c->sniffTimer = sched_add_timer(AV_SNIFF_DELAY_US, sniff_fired, connection, av);
}

// Signalling commands go out only on an active link. When the link is in another mode the message
// is queued on the connection and true is returned; the queue then owns it, and avReplaySaved
// frees it after handling. False means the caller carries on with the message itself.
bool avHoldForActiveMode(AvInstance *av, uint8_t connection, void *msg)
{
    AvConnection *c = &av->connections[connection];
    if (c->linkMode == AV_MODE_ACTIVE)
        return false;
    msgSaveQueuePut(&c->saved, AV_PRIM, msg);
    // Marks the message now being dispatched as kept, since the queue holds it from here on.
    if (msg == av->current)
        av->saved = 1;
    // One request is enough for any number of queued messages; the flag is cleared when the active
    // mode is reported.
    if (!c->activeRequested) {
        c->activeRequested = 1;
        avAskMode(c->cid, AV_MODE_ACTIVE);
    }
    return true;
}

void avReplaySaved(AvInstance *av, uint8_t connection)
{
    MsgClass cls = 0;
    void *msg = nullptr;
    // The mode is checked again before each message because handling one may change the link.
    // Whatever is left stays queued for the next time the link turns active.
    while (av->connections[connection].linkMode == AV_MODE_ACTIVE &&
           msgSaveQueueTake(&av->connections[connection].saved, &cls, &msg)) {
        avSignalCommandHandler(av, msg);
        avFreePrim(msg);
    }
}

AvConnection *avConnectionByCid(AvInstance *av, uint16_t cid)
{
    // AV_CID_NONE is refused because a connection still being set up carries it and would
    // otherwise match.
    for (AvConnection &c : av->connections)
        if (c.state != AV_CONN_FREE && c.cid == cid && cid != AV_CID_NONE)
            return &c;
    return nullptr;
}

int avStreamByMediaCid(AvInstance *av, uint16_t cid)
{
    // A zero media cid means the stream has no channel, so zero must not match.
    for (int i = 0; i < AV_MAX_STREAMS; i++)
        if (av->streams[i].state != AV_STREAM_FREE && av->streams[i].mediaCid == cid && cid != 0)
            return i;
    return -1;
}

void avClearStream(AvStream *s)
{
    // The ring is emptied before the assignment wipes the fields that lead to its contents.
    avRingEmpty(s);
    *s = AvStream{};
    s->label = AV_LABEL_NONE;
}

// Gives up a stream in one or two steps. Its timer, ring, saved commands and media channel go at
// once, but a stream with a channel request still pending keeps its slot in a waiting state. The
// confirm for that request then clears the slot, so it cannot be mistaken for the answer to a
// newer stream.
void avFreeStream(AvInstance *av, uint8_t index)
{
    AvStream *s = &av->streams[index];
    avStopStreamTimer(s);
    avRingEmpty(s);
    // The index is checked because a stream may not belong to a valid connection.
    if (s->connection < AV_MAX_CONNECTIONS)
        drop_saved_of_stream(&av->connections[s->connection].saved, index);
    if (s->mediaCid != 0 && s->state != AV_STREAM_ABORTED_BY_REMOTE)
        release(s->mediaCid);
    if (s->state == AV_STREAM_OPENING) {
        // The pending connect's confirm ends it.
        s->state = AV_STREAM_FREED_WAITING_OUTGOING;
        return;
    }
    // The peer was expected to open the channel. The acceptance is withdrawn, and
    // avConnectAbleCfmHandler clears the slot when the answer comes.
    if (s->state == AV_STREAM_OPEN_ACCEPTED) {
        s->state = AV_STREAM_FREED_WAITING_INCOMING;
        avSendCm(cmBuildL2caCancelConnectAbleReq(avQueue, AV_PSM));
        return;
    }
    avClearStream(s);
}

// Returns a connection slot to its free state along with all that hangs on it: timers, streams,
// saved messages, queued packets and partly received data. It tells neither the application nor
// the peer, so callers send those messages themselves.
void avFreeConnection(AvInstance *av, uint8_t index)
{
    AvConnection *c = &av->connections[index];
    avStopConnectionTimer(c);
    if (c->sniffTimer != TIMER_ID_NONE)
        sched_cancel_timer(c->sniffTimer, nullptr, nullptr);
    c->sniffTimer = TIMER_ID_NONE;
    if (c->state != AV_CONN_FREE)
        for (uint8_t i = 0; i < AV_MAX_STREAMS; i++) {
            AvStream &s = av->streams[i];
            // Streams already waiting for a confirm are passed over, since freeing them now would
            // lose track of the pending answer.
            if (s.connection == index && s.state != AV_STREAM_FREE && s.state != AV_STREAM_FREED_WAITING_INCOMING &&
                s.state != AV_STREAM_FREED_WAITING_OUTGOING)
                avFreeStream(av, i);
        }
    MsgClass cls = 0;
    void *msg = nullptr;
    while (msgSaveQueueTake(&c->saved, &cls, &msg))
        avFreePrim(msg);
    avFreePacketQueue(c);
    // The partial data is looked up by cid, so this has to come before the record is reset.
    if (c->cid != AV_CID_NONE)
        avdtpDropPartial(&av->partials, c->cid);
    *c = AvConnection{};
    c->cid = AV_CID_NONE;
}

void avConnectReqHandler(AvInstance *av, void *msg)
{
    const AvConnectReq *m = (const AvConnectReq *)msg;
    av->appQueue = m->appQueue;
    // Takes the first free slot and leaves it connecting until avConnectCfmHandler gets the
    // result. With no free slot the failure is reported at once with connection 0xFF, as no record
    // exists.
    for (uint8_t i = 0; i < AV_MAX_CONNECTIONS; i++) {
        AvConnection *c = &av->connections[i];
        if (c->state != AV_CONN_FREE)
            continue;
        c->state = AV_CONN_CONNECTING;
        c->addr = m->addr;
        avSendCm(cmBuildL2caConnectReq(avQueue, m->addr, AV_PSM, AV_PSM, av->outgoingSecurity));
        return;
    }
    send_connect_cfm(av, AV_RESULT_NO_CONNECTION_RECORD, 0xFF, m->addr, 0);
}

// Handles a cancel while the connect request is still waiting in the instance's save queue. The
// first such request is removed and answered as cancelled, and everything else is put back; if
// none is found, nothing is sent.
void avInitConnectCancelReqHandler(AvInstance *av, void *msg)
{
    const AvConnectCancelReq *m = (const AvConnectCancelReq *)msg;
    MsgSaveQueue kept = nullptr;
    MsgClass cls = 0;
    void *saved = nullptr;
    bool removed = false;
    while (msgSaveQueueTake(&av->saveQueue, &cls, &saved)) {
        // The class is checked before the type, because type numbers have this meaning only for
        // messages of class AV_PRIM.
        if (!removed && cls == AV_PRIM && *(const PrimType *)saved == AV_CONNECT_REQ) {
            removed = true;
            avFreePrim(saved);
        } else {
            msgSaveQueuePut(&kept, cls, saved);
        }
    }
    av->saveQueue = kept;
    if (removed) {
        av->appQueue = m->appQueue;
        send_connect_cfm(av, AV_RESULT_CANCELLED, 0xFF, m->addr, 0);
    }
}

void avConnectCancelReqHandler(AvInstance *av, void *msg)
{
    const AvConnectCancelReq *m = (const AvConnectCancelReq *)msg;
    int i = connection_by_addr(av, m->addr);
    if (i < 0)
        return;
    AvConnection *c = &av->connections[i];
    // The connect may have finished before the cancel arrived, in which case the channel is
    // released instead. Either way the record stays in the cancelling state until the lower layer
    // answers, and that state makes the outcome read as cancelled.
    if (c->state == AV_CONN_CONNECTED)
        release(c->cid);
    else if (c->state == AV_CONN_CONNECTING)
        avSendCm(cmBuildL2caCancelConnectReq(avQueue, m->addr, AV_PSM));
    else
        return;
    c->state = AV_CONN_CANCELLING;
}

void avDisconnectReqHandler(AvInstance *av, void *msg)
{
    uint8_t index = ((const AvDisconnectReq *)msg)->connection;
    if (index >= AV_MAX_CONNECTIONS)
        return;
    AvConnection *c = &av->connections[index];
    if (c->state != AV_CONN_CONNECTED) {
        send_disconnect_ind(av, index, AV_RESULT_BAD_STATE);
        return;
    }
    // The comparison relies on the order of the state values: only streams past
    // AV_STREAM_STARTED_EARLY have their media channel released here. Media channels go before the
    // signalling channel that controls them.
    for (AvStream &s : av->streams)
        if (s.state != AV_STREAM_FREE && s.connection == index && s.state > AV_STREAM_STARTED_EARLY && s.mediaCid != 0)
            release(s.mediaCid);
    release(c->cid);
    c->state = AV_CONN_DISCONNECTING;
}

// Handles the result of waiting for a peer to connect. The same confirm serves signalling and
// media channels, so the order of the tests decides: shutting down first, then a connected peer
// with a stream expecting its channel, then a withdrawn acceptance, and last a new signalling
// connection.
void avConnectAbleCfmHandler(AvInstance *av, void *msg)
{
    const CmL2caConnectCfm *m = (const CmL2caConnectCfm *)msg;
    bool ok = m->result == CM_L2CA_RESULT_SUCCESS;
    if (av->state == AV_STATE_CLOSING) {
        av->connectAbleOutstanding = 0;
        if (ok)
            release(m->cid);
        return;
    }
    int conn = connection_by_addr(av, m->addr);
    if (conn >= 0 && av->connections[conn].state == AV_CONN_CONNECTED) {
        int index = stream_in_state(av, conn, AV_STREAM_OPEN_ACCEPTED, AV_STREAM_STARTED_EARLY);
        if (index >= 0) {
            AvStream *s = &av->streams[index];
            // The stream keeps its configuration and merely loses the expected channel.
            if (!ok) {
                s->state = AV_STREAM_CONFIGURED;
                return;
            }
            // A stream that was started before its channel came up goes straight to streaming.
            s->state = s->state == AV_STREAM_OPEN_ACCEPTED ? AV_STREAM_OPEN : AV_STREAM_STREAMING;
            media_channel_up(av, index, m->cid, m->mtu);
            return;
        }
    }
    // The search covers all connections because the stream's own connection may already have been
    // freed.
    int withdrawn = stream_in_state(av, -1, AV_STREAM_FREED_WAITING_INCOMING, AV_STREAM_FREED_WAITING_INCOMING);
    if (withdrawn >= 0) {
        if (ok)
            release(m->cid);
        avClearStream(&av->streams[withdrawn]);
        return;
    }
    av->connectAbleOutstanding = 0;
    if (!ok)
        return;
    bool taken = false;
    // A channel that finds no free slot is released below, and accepting is armed again in both
    // cases.
    for (uint8_t i = 0; i < AV_MAX_CONNECTIONS && !taken; i++) {
        AvConnection *c = &av->connections[i];
        if (c->state != AV_CONN_FREE)
            continue;
        taken = true;
        c->incoming = 1;
        c->state = AV_CONN_CONNECTED;
        c->addr = m->addr;
        c->cid = m->cid;
        c->mtu = capped_mtu(m->mtu);
        c->linkMode = AV_MODE_ACTIVE;
        AvConnectInd *ind = up<AvConnectInd>(AV_CONNECT_IND);
        ind->connection = i;
        ind->addr = m->addr;
        avSendToApp(av, ind);
        avSendStreamState(av, i, AV_CONNECT_IND, 0);
        avAskMode(m->cid, AV_MODE_SNIFF);
    }
    if (!taken)
        release(m->cid);
    avArmConnectAble(av);
}

// Handles the result of a channel opened from here. A stream freed while its open was pending is
// served first. Otherwise the connection's state tells the rest: connecting means this is the
// signalling channel, connected means it is the media channel of the stream being opened.
void avConnectCfmHandler(AvInstance *av, void *msg)
{
    const CmL2caConnectCfm *m = (const CmL2caConnectCfm *)msg;
    bool ok = m->result == CM_L2CA_RESULT_SUCCESS;
    int waiting = stream_in_state(av, -1, AV_STREAM_FREED_WAITING_OUTGOING, AV_STREAM_FREED_WAITING_OUTGOING);
    if (waiting >= 0) {
        if (ok)
            release(m->cid);
        avClearStream(&av->streams[waiting]);
        return;
    }
    int conn = connection_by_addr(av, m->addr);
    if (conn < 0) {
        if (ok)
            release(m->cid);
        return;
    }
    AvConnection *c = &av->connections[conn];
    // During shutdown an unfinished connection is dropped without a word to the application.
    if (av->state == AV_STATE_CLOSING && c->state != AV_CONN_CONNECTED) {
        if (ok)
            release(m->cid);
        avFreeConnection(av, (uint8_t)conn);
        return;
    }
    if (ok) {
        if (c->state == AV_CONN_CONNECTING) {
            c->cid = m->cid;
            c->incoming = 0;
            c->mtu = capped_mtu(m->mtu);
            c->linkMode = AV_MODE_ACTIVE;
            c->state = AV_CONN_CONNECTED;
            send_connect_cfm(av, 0, (uint8_t)conn, c->addr, c->mtu);
            avSendStreamState(av, (uint8_t)conn, AV_CONNECT_CFM, 0);
            avStartSniffTimer(av, (uint8_t)conn);
        } else if (c->state == AV_CONN_CANCELLING) {
            release(m->cid);
        } else if (c->state == AV_CONN_CONNECTED) {
            int index = stream_in_state(av, conn, AV_STREAM_OPENING, AV_STREAM_OPENING);
            if (index < 0) {
                release(m->cid);
                return;
            }
            AvStream *s = &av->streams[index];
            s->state = AV_STREAM_OPEN;
            AvOpenCfm *cfm = up<AvOpenCfm>(AV_OPEN_CFM);
            cfm->stream = (uint8_t)index;
            cfm->label = s->label;
            cfm->result = 0;
            avSendToMedia(av, cfm);
            // The label has been copied into the confirm and belongs to a finished command, so it
            // is cleared.
            s->label = AV_LABEL_NONE;
            media_channel_up(av, index, m->cid, m->mtu);
        } else {
            release(m->cid);
        }
        return;
    }
    uint8_t error = m->result == CM_L2CA_RESULT_NO_SLOT ? AV_RESULT_CM_NO_SLOT : AV_RESULT_SIGNALLING_FAILED;
    // A cancel outranks the cause: a connect that failed for want of a slot still reports
    // cancelled if it was being cancelled.
    if (c->state == AV_CONN_CANCELLING)
        error = AV_RESULT_CANCELLED;
    // Only the media channel failed. The signalling connection stays up and the stream falls back
    // to configured.
    if (c->state == AV_CONN_CONNECTED) {
        int index = stream_in_state(av, conn, AV_STREAM_OPENING, AV_STREAM_OPENING);
        if (index < 0)
            return;
        AvStream *s = &av->streams[index];
        s->state = AV_STREAM_CONFIGURED;
        AvOpenCfm *cfm = up<AvOpenCfm>(AV_OPEN_CFM);
        cfm->stream = (uint8_t)index;
        cfm->label = s->label;
        cfm->result = error;
        s->label = AV_LABEL_NONE;
        avSendToMedia(av, cfm);
        return;
    }
    // avFreeConnection resets the record, so the address is copied out for the confirm.
    BdAddr addr = c->addr;
    avFreeConnection(av, (uint8_t)conn);
    send_connect_cfm(av, error, (uint8_t)conn, addr, 0);
}

// Tells a lost media channel from a lost signalling channel by its cid, media first. Losing a
// media channel frees one stream; losing the signalling channel frees the connection and its
// streams.
void avDisconnectIndHandler(AvInstance *av, void *msg)
{
    const CmL2caDisconnectInd *m = (const CmL2caDisconnectInd *)msg;
    int index = avStreamByMediaCid(av, m->cid);
    if (index >= 0) {
        AvStream *s = &av->streams[index];
        // The channel's end completes an abort or close begun earlier, so the command is confirmed
        // with its own label. In other states the stream is freed without a confirm.
        if (s->state == AV_STREAM_ABORTING) {
            AvStreamInd *cfm = up<AvStreamInd>(AV_ABORT_CFM);
            cfm->stream = (uint8_t)index;
            cfm->label = s->label;
            avSendToMedia(av, cfm);
        } else if (s->state == AV_STREAM_CLOSING) {
            AvCloseCfm *cfm = up<AvCloseCfm>(AV_CLOSE_CFM);
            cfm->label = s->label;
            cfm->result = 0;
            cfm->stream = (uint8_t)index;
            avSendToMedia(av, cfm);
        }
        // The channel is gone already: nothing to release.
        s->mediaCid = 0;
        avFreeStream(av, (uint8_t)index);
        if (av->state == AV_STATE_READY)
            avArmConnectAble(av);
        return;
    }
    AvConnection *c = avConnectionByCid(av, m->cid);
    if (c != nullptr) {
        // The distance from the start of the array is the connection's index.
        uint8_t conn = (uint8_t)(c - av->connections);
        uint8_t reason = c->state == AV_CONN_CANCELLING ? (uint8_t)AV_RESULT_CANCELLED : m->result;
        send_disconnect_ind(av, conn, reason);
        avSendStreamState(av, conn, AV_DISCONNECT_IND, reason);
        avFreeConnection(av, conn);
    } else {
        // A connect cancelled before it finished has no cid to match, so an unknown cid is taken
        // as the end of the connections being cancelled.
        for (uint8_t i = 0; i < AV_MAX_CONNECTIONS; i++) {
            AvConnection *other = &av->connections[i];
            if (other->state != AV_CONN_CANCELLING)
                continue;
            BdAddr addr = other->addr;
            avFreeConnection(av, i);
            send_connect_cfm(av, AV_RESULT_CANCELLED, i, addr, 0);
        }
    }
    if (av->state == AV_STATE_READY)
        avArmConnectAble(av);
}

void avModeChangeIndHandler(AvInstance *av, void *msg)
{
    const CmL2caModeChangeInd *m = (const CmL2caModeChangeInd *)msg;
    AvConnection *c = avConnectionByCid(av, m->cid);
    if (c != nullptr) {
        uint8_t conn = (uint8_t)(c - av->connections);
        c->linkMode = m->mode;
        if (m->mode == AV_MODE_ACTIVE) {
            c->activeRequested = 0;
            // Saved commands are sent before the timer starts, so the link is not sent back to
            // sniff ahead of them.
            avReplaySaved(av, conn);
            avStartSniffTimer(av, conn);
        } else if (m->mode == AV_MODE_PARK) {
            avAskMode(c->cid, AV_MODE_SNIFF);
        }
        return;
    }
    int index = avStreamByMediaCid(av, m->cid);
    // For a media channel only park needs an answer.
    if (index >= 0 && m->mode == AV_MODE_PARK)
        avAskMode(m->cid, av->streams[index].wantedMode);
}

// Starts the shutdown: frees streams, releases connected signalling channels and removes the
// records. Connections still connecting are left for avConnectCfmHandler, which frees them in the
// closing state.
void avCleanup(AvInstance *av)
{
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++)
        if (av->streams[i].state != AV_STREAM_FREE)
            avFreeStream(av, i);
    for (AvConnection &c : av->connections)
        if (c.state == AV_CONN_CONNECTED) {
            release(c.cid);
            c.state = AV_CONN_DISCONNECTING;
        }
    avRemoveAllRecords(av);
    // avCheckClosed acts only in the closing state, so this is set before the call.
    av->state = AV_STATE_CLOSING;
    avCheckClosed(av);
}

// Ends the shutdown once no record remains and every connection slot is free. Until then the call
// does nothing, so it can be repeated after each step.
void avCheckClosed(AvInstance *av)
{
    if (av->state != AV_STATE_CLOSING || avAnyRecord(av))
        return;
    for (const AvConnection &c : av->connections)
        if (c.state != AV_CONN_FREE)
            return;
    av->state = AV_STATE_READY;
}
