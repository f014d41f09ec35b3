// The application's AVDTP commands out, the signalling packet queue and the
// commands' time-outs.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"

// Sends the application's AVDTP commands, feeds signalling packets to the connection manager one
// at a time, and reports commands that get no answer in time. avSignalCommandHandler looks the
// command up in a table, finds its connection and stream, builds the message, sends it and starts
// a timer whose argument carries signal, label and index. Messages are cut into packets that pass
// through the connection's queue, and avSignalPacketDone must run after each packet for the next
// to leave. If the timer fires, avSignalTimeout unpacks the argument and sends the matching
// confirm with a time-out result. The label stored in a stream ties it to its pending command.
void avQueueSignalPacket(AvConnection *c, uint8_t *packet, uint16_t length)
{
    // busy covers the packet handed to the connection manager. While it is set, new packets wait
    // in the list, so they leave in the order they were queued.
    if (!c->out.busy) {
        c->out.busy = 1;
        avSendCm(cmBuildL2caDataReq(c->cid, length, packet));
        return;
    }
    // The node owns the packet until it is sent or the queue is freed. Its next pointer relies on
    // the zeroed allocation to end the list.
    AvPacketNode *n = (AvPacketNode *)sched_zalloc(sizeof(AvPacketNode));
    n->packet = packet;
    n->length = length;
    if (c->out.last != nullptr)
        c->out.last->next = n;
    else
        c->out.first = n;
    c->out.last = n;
}

void avSignalPacketDone(AvConnection *c)
{
    // busy must be cleared before the waiting packet is queued again; otherwise
    // avQueueSignalPacket would append it behind the later ones and nothing would be in flight.
    c->out.busy = 0;
    AvPacketNode *n = c->out.first;
    if (n == nullptr)
        return;
    c->out.first = n->next;
    // When the list runs empty, last must be cleared too, or the next packet would be linked to a
    // freed node.
    if (c->out.first == nullptr)
        c->out.last = nullptr;
    uint8_t *packet = n->packet;
    uint16_t length = n->length;
    pfree(n);
    avQueueSignalPacket(c, packet, length);
}

void avFreePacketQueue(AvConnection *c)
{
    AvPacketNode *n = c->out.first;
    while (n != nullptr) {
        AvPacketNode *next = n->next;
        // Packets still waiting were never handed on, so they are freed here together with their
        // nodes.
        pfree(n->packet);
        pfree(n);
        n = next;
    }
    c->out = AvPacketQueue{};
}

// Adapts the queue to the callback avdtpFragment expects; the context is the connection.
static void emit_packet(void *ctx, uint8_t *packet, uint16_t length)
{
    avQueueSignalPacket((AvConnection *)ctx, packet, length);
}

void avSendSignal(AvInstance *av, uint8_t connection, uint16_t length, uint8_t *message)
{
    // The message belongs to this call from the start, so it is freed here when there is no
    // connected channel to carry it.
    if (connection >= AV_MAX_CONNECTIONS || av->connections[connection].state != AV_CONN_CONNECTED) {
        pfree(message);
        return;
    }
    AvConnection *c = &av->connections[connection];
    avdtpFragment(message, length, c->mtu, emit_packet, c);
}

void avStopStreamTimer(AvStream *s)
{
    // The id is reset after cancelling, so a second stop does nothing and a later one cannot
    // cancel a timer that is no longer this stream's.
    if (s->timer != TIMER_ID_NONE)
        sched_cancel_timer(s->timer, nullptr, nullptr);
    s->timer = TIMER_ID_NONE;
}

void avStopConnectionTimer(AvConnection *c)
{
    if (c->timer != TIMER_ID_NONE)
        sched_cancel_timer(c->timer, nullptr, nullptr);
    c->timer = TIMER_ID_NONE;
}

namespace {

// Whom a command names, and what follows its signal id.
enum : uint8_t { BY_CONNECTION, BY_STREAM, BY_LIST };
// The form selects both the size and the bytes in build_command, whose two switches must agree for
// each value.
enum : uint8_t { FORM_NONE, FORM_SEID, FORM_SET_CONFIGURATION, FORM_SEID_DATA, FORM_SEID_LIST };

struct CommandRow {
    PrimType type;
    uint8_t signal;
    uint8_t target;
    uint8_t form;
};

// Set configuration goes by connection because no stream record exists yet; the handler claims one
// while sending it.
const CommandRow kCommands[] = {
    {AV_DISCOVER_REQ, AVDTP_DISCOVER, BY_CONNECTION, FORM_NONE},
    {AV_GET_CAPABILITIES_REQ, AVDTP_GET_CAPABILITIES, BY_CONNECTION, FORM_SEID},
    {AV_SET_CONFIGURATION_REQ, AVDTP_SET_CONFIGURATION, BY_CONNECTION, FORM_SET_CONFIGURATION},
    {AV_GET_CONFIGURATION_REQ, AVDTP_GET_CONFIGURATION, BY_STREAM, FORM_SEID},
    {AV_RECONFIGURE_REQ, AVDTP_RECONFIGURE, BY_STREAM, FORM_SEID_DATA},
    {AV_OPEN_REQ, AVDTP_OPEN, BY_STREAM, FORM_SEID},
    {AV_START_REQ, AVDTP_START, BY_LIST, FORM_SEID_LIST},
    {AV_CLOSE_REQ, AVDTP_CLOSE, BY_STREAM, FORM_SEID},
    {AV_SUSPEND_REQ, AVDTP_SUSPEND, BY_LIST, FORM_SEID_LIST},
    {AV_ABORT_REQ, AVDTP_ABORT, BY_STREAM, FORM_SEID},
    {AV_SECURITY_CONTROL_REQ, AVDTP_SECURITY_CONTROL, BY_STREAM, FORM_SEID_DATA},
};

const CommandRow *command_row(PrimType type)
{
    for (const CommandRow &r : kCommands)
        if (r.type == type)
            return &r;
    return nullptr;
}

// Returns the lowest free index, or AV_MAX_STREAMS when all are taken. Nothing is reserved: the
// slot stays free until the caller changes its state.
uint8_t free_stream(const AvInstance *av)
{
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++)
        if (av->streams[i].state == AV_STREAM_FREE)
            return i;
    return AV_MAX_STREAMS;
}

// Connection, label and stream a command names; false when it names none
// that is there.
bool command_target(const AvInstance *av, const CommandRow &row, const void *msg, uint8_t *connection,
                    uint8_t *label, uint8_t *stream)
{
    *stream = AV_MAX_STREAMS;
    switch (row.target) {
    // All commands of this kind are read through AvDiscoverReq, so their connection and label must
    // sit where that type has them.
    case BY_CONNECTION: {
        const AvDiscoverReq *m = (const AvDiscoverReq *)msg;
        *connection = m->connection;
        *label = m->label;
        break;
    }
    case BY_STREAM: {
        const AvStreamReq *m = (const AvStreamReq *)msg;
        *stream = m->stream;
        *label = m->label;
        break;
    }
    // The first stream of a list speaks for the whole list: it gives the connection, and later the
    // timer. An empty list therefore has no target.
    default: {
        const AvStreamListReq *m = (const AvStreamListReq *)msg;
        *label = m->label;
        if (m->count == 0 || m->streams == nullptr)
            return false;
        *stream = m->streams[0];
        break;
    }
    }
    // A stream must be in range and in use before its connection number means anything; that
    // number is then checked below like one given directly.
    if (row.target != BY_CONNECTION) {
        if (*stream >= AV_MAX_STREAMS || av->streams[*stream].state == AV_STREAM_FREE)
            return false;
        *connection = av->streams[*stream].connection;
    }
    return *connection < AV_MAX_CONNECTIONS && av->connections[*connection].state == AV_CONN_CONNECTED;
}

uint8_t *build_command(AvInstance *av, const CommandRow &row, const void *msg, uint8_t label, uint8_t stream,
                       uint16_t *length)
{
    // The size is worked out first so that one allocation holds the whole message. It is 32 bits
    // wide, so adding a 16-bit data length cannot wrap.
    uint32_t size = 2;
    const uint8_t *data = nullptr;
    uint16_t dataLength = 0;
    // The cast is made for every command, but list is read only under FORM_SEID_LIST, where the
    // message really has that type.
    const AvStreamListReq *list = (const AvStreamListReq *)msg;
    switch (row.form) {
    case FORM_SEID: size = 3; break;
    case FORM_SET_CONFIGURATION: {
        const AvSetConfigurationReq *m = (const AvSetConfigurationReq *)msg;
        data = m->capabilities;
        dataLength = data ? m->length : 0;
        // Six bytes come before the data: header, signal, two SEIDs, and the media transport
        // category with its zero length. Ten bytes of capabilities thus make a message of 16.
        size = 6u + dataLength;
        break;
    }
    case FORM_SEID_DATA: {
        const AvStreamDataReq *m = (const AvStreamDataReq *)msg;
        data = m->data;
        dataLength = data ? m->length : 0;
        size = 3u + dataLength;
        break;
    }
    // This is an upper bound. Skipped indexes leave the message shorter, which is why the reported
    // length comes from pos and not from size.
    case FORM_SEID_LIST: size = 2u + list->count; break;
    default: break;
    }
    if (size > AVDTP_JOINED_MAX)
        return nullptr;
    uint8_t *out = (uint8_t *)sched_alloc(size);
    out[0] = avdtpHeader(label, AVDTP_PKT_SINGLE, AVDTP_MSG_COMMAND);
    out[1] = row.signal;
    uint32_t pos = 2;
    switch (row.form) {
    case FORM_SEID:
        // Get capabilities has no stream record to look in, so the SEID comes from the request. It
        // fills the upper six bits: SEID 3 becomes 0x0C.
        if (row.target == BY_CONNECTION)
            out[pos++] = (uint8_t)(((const AvGetCapabilitiesReq *)msg)->remoteSeid << 2);
        else
            out[pos++] = (uint8_t)(av->streams[stream].remoteSeid << 2);
        break;
    case FORM_SET_CONFIGURATION: {
        const AvSetConfigurationReq *m = (const AvSetConfigurationReq *)msg;
        out[pos++] = (uint8_t)(m->remoteSeid << 2);
        out[pos++] = (uint8_t)(m->localSeid << 2);
        out[pos++] = AVDTP_CAT_MEDIA_TRANSPORT;
        out[pos++] = 0;
        break;
    }
    case FORM_SEID_DATA:
        out[pos++] = (uint8_t)(av->streams[stream].remoteSeid << 2);
        break;
    case FORM_SEID_LIST:
        // Indexes past the streams name nothing and are left out.
        for (uint8_t i = 0; i < list->count; i++)
            if (list->streams[i] < AV_MAX_STREAMS)
                out[pos++] = (uint8_t)(av->streams[list->streams[i]].remoteSeid << 2);
        break;
    default: break;
    }
    if (dataLength != 0) {
        memcpy(out + pos, data, dataLength);
        pos += dataLength;
    }
    *length = (uint16_t)pos;
    return out;
}

// Serves both failures known on this side: no free stream slot, with 0xFF as the stream, and the
// time-out, with the real index.
void send_set_configuration_cfm(AvInstance *av, uint8_t connection, uint8_t label, uint8_t result, uint8_t stream,
                                uint8_t category)
{
    AvSetConfigurationCfm *m = (AvSetConfigurationCfm *)sched_zalloc(sizeof(AvSetConfigurationCfm));
    m->type = AV_SET_CONFIGURATION_CFM;
    m->connection = connection;
    m->label = label;
    m->result = result;
    m->stream = stream;
    m->category = category;
    avSendToMedia(av, m);
}

} // namespace

void avSignalCommandHandler(AvInstance *av, void *msg)
{
    const CommandRow *row = command_row(*(const PrimType *)msg);
    if (row == nullptr)
        return;
    uint8_t connection = 0, label = 0, stream = 0;
    if (!command_target(av, *row, msg, &connection, &label, &stream))
        return;
    // This comes before a stream slot is claimed, so a command that stops here leaves no
    // half-configured stream behind.
    if (avHoldForActiveMode(av, connection, msg))
        return;
    // The packet header and the timer argument both have four bits for the label; a wider value
    // would spill into the neighbouring fields.
    label &= 0x0F;
    if (row->signal == AVDTP_SET_CONFIGURATION) {
        stream = free_stream(av);
        if (stream >= AV_MAX_STREAMS) {
            send_set_configuration_cfm(av, connection, label, AV_RESULT_NO_CONNECTION_RECORD, 0xFF, 0);
            return;
        }
        const AvSetConfigurationReq *m = (const AvSetConfigurationReq *)msg;
        AvStream *s = &av->streams[stream];
        // The slot is cleared before its fields are set, so nothing of an earlier stream remains.
        // Leaving the free state is what claims it.
        avClearStream(s);
        s->state = AV_STREAM_CONFIGURING;
        s->remoteSeid = m->remoteSeid;
        s->localSeid = m->localSeid;
        s->connection = connection;
    }
    uint16_t length = 0;
    uint8_t *message = build_command(av, *row, msg, label, stream, &length);
    if (message == nullptr) {
        // No message was built, so the slot claimed above is cleared again.
        if (row->signal == AVDTP_SET_CONFIGURATION)
            avClearStream(&av->streams[stream]);
        return;
    }
    if (row->target == BY_LIST) {
        const AvStreamListReq *list = (const AvStreamListReq *)msg;
        for (uint8_t i = 0; i < list->count; i++) {
            uint8_t index = list->streams[i];
            if (index >= AV_MAX_STREAMS)
                continue;
            // Each listed stream gets the label, since the one command stands for them all.
            av->streams[index].label = label;
            if (row->signal == AVDTP_START)
                av->streams[index].state = AV_STREAM_STARTING;
        }
    } else if (row->target == BY_STREAM || row->signal == AVDTP_SET_CONFIGURATION) {
        av->streams[stream].label = label;
    }
    avSendSignal(av, connection, length, message);
    // True for discover and get capabilities only. Set configuration names a connection but has a
    // stream by now, so its timer belongs to the stream.
    bool onConnection = row->target == BY_CONNECTION && row->signal != AVDTP_SET_CONFIGURATION;
    uint8_t index = onConnection ? connection : stream;
    // Signal 7, label 3 and index 2 give 0x0732. The index has four bits, so stream and connection
    // numbers must stay below 16.
    uint16_t arg = (uint16_t)(row->signal << 8 | label << 4 | index);
    TimerId timer = sched_add_timer(AV_SIGNAL_TIMEOUT_US, avSignalTimeout, arg, av);
    if (onConnection) {
        AvConnection *c = &av->connections[connection];
        // A timer still running is cancelled before its id is overwritten; afterwards nothing
        // could stop it.
        avStopConnectionTimer(c);
        c->timer = timer;
        c->timerArg = arg;
    } else {
        AvStream *s = &av->streams[stream];
        avStopStreamTimer(s);
        s->timer = timer;
        s->timerArg = arg;
    }
}

void avSignalTimeout(uint16_t arg, void *ptr)
{
    AvInstance *av = (AvInstance *)ptr;
    // The pointer is compared with the current instance before it is used, so a timer that
    // outlives its instance touches nothing.
    if (av == nullptr || av != avInst)
        return;
    uint8_t signal = (uint8_t)(arg >> 8);
    uint8_t label = (uint8_t)((arg >> 4) & 0x0F);
    uint8_t index = (uint8_t)(arg & 0x0F);
    if (signal == AVDTP_DISCOVER || signal == AVDTP_GET_CAPABILITIES) {
        if (index >= AV_MAX_CONNECTIONS)
            return;
        // The timer has fired, so its id is dropped before anything else can try to cancel it.
        av->connections[index].timer = TIMER_ID_NONE;
        if (signal == AVDTP_DISCOVER) {
            AvDiscoverCfm *m = (AvDiscoverCfm *)sched_zalloc(sizeof(AvDiscoverCfm));
            m->type = AV_DISCOVER_CFM;
            m->connection = index;
            m->label = label;
            m->result = AV_RESULT_SIGNAL_TIMEOUT;
            avSendToMedia(av, m);
        } else {
            AvGetCapabilitiesCfm *m = (AvGetCapabilitiesCfm *)sched_zalloc(sizeof(AvGetCapabilitiesCfm));
            m->type = AV_GET_CAPABILITIES_CFM;
            m->connection = index;
            m->label = label;
            m->result = AV_RESULT_SIGNAL_TIMEOUT;
            avSendToMedia(av, m);
        }
        return;
    }
    if (index >= AV_MAX_STREAMS)
        return;
    AvStream *s = &av->streams[index];
    s->timer = TIMER_ID_NONE;
    uint8_t connection = s->connection;
    // A list command has one timer, on its first stream. After a start of streams 0 and 2 with
    // label 5, the timer of stream 0 clears the label on both, so neither still looks pending.
    for (AvStream &other : av->streams)
        if (other.state != AV_STREAM_FREE && other.connection == connection && other.label == label)
            other.label = AV_LABEL_NONE;
    s->label = AV_LABEL_NONE;
    const uint8_t result = AV_RESULT_SIGNAL_TIMEOUT;
    switch (signal) {
    case AVDTP_SET_CONFIGURATION:
        // The confirm goes out first, then the slot claimed for this configuration is freed.
        send_set_configuration_cfm(av, connection, label, result, index, 0);
        avFreeStream(av, index);
        return;
    case AVDTP_GET_CONFIGURATION: {
        AvGetConfigurationCfm *m = (AvGetConfigurationCfm *)sched_zalloc(sizeof(AvGetConfigurationCfm));
        m->type = AV_GET_CONFIGURATION_CFM;
        m->label = label;
        m->result = result;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_RECONFIGURE: {
        AvReconfigureCfm *m = (AvReconfigureCfm *)sched_zalloc(sizeof(AvReconfigureCfm));
        m->type = AV_RECONFIGURE_CFM;
        m->label = label;
        m->result = result;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_OPEN: {
        AvOpenCfm *m = (AvOpenCfm *)sched_zalloc(sizeof(AvOpenCfm));
        m->type = AV_OPEN_CFM;
        m->stream = index;
        m->label = label;
        m->result = result;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_START:
    case AVDTP_SUSPEND: {
        AvStartCfm *m = (AvStartCfm *)sched_zalloc(sizeof(AvStartCfm));
        // Start and suspend share one confirm layout, and only the type tells them apart. The
        // stream reported is the one that held the timer.
        m->type = signal == AVDTP_START ? AV_START_CFM : AV_SUSPEND_CFM;
        m->connection = connection;
        m->label = label;
        m->result = result;
        m->stream = index;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_CLOSE: {
        AvCloseCfm *m = (AvCloseCfm *)sched_zalloc(sizeof(AvCloseCfm));
        m->type = AV_CLOSE_CFM;
        m->label = label;
        m->result = result;
        m->stream = index;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_ABORT:
        // A nonzero mediaCid means the media channel still has to be released, so the confirm
        // waits. Without one it goes out at once.
        if (s->mediaCid != 0) {
            // AV_ABORT_CFM follows when the channel is gone.
            avSendCm(cmBuildL2caReleaseReq(s->mediaCid));
            s->state = AV_STREAM_ABORTING;
            return;
        }
        {
            AvStreamInd *m = (AvStreamInd *)sched_zalloc(sizeof(AvStreamInd));
            m->type = AV_ABORT_CFM;
            m->stream = index;
            m->label = label;
            avSendToMedia(av, m);
        }
        return;
    case AVDTP_SECURITY_CONTROL: {
        AvSecurityControlCfm *m = (AvSecurityControlCfm *)sched_zalloc(sizeof(AvSecurityControlCfm));
        m->type = AV_SECURITY_CONTROL_CFM;
        m->stream = index;
        m->label = label;
        m->result = result;
        avSendToMedia(av, m);
        return;
    }
    default:
        return;
    }
}
