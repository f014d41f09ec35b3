// The application's answers to received commands, out as accepts or rejects.
#include <cstring>

#include "profiles/avdtp_answer.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"

namespace {

// Turns the application's response messages into AVDTP accepts and rejects on the signalling
// channel, and moves the local stream records to match. avSignalResponseHandler maps the message
// type to a signal id through a table, takes the connection from the message itself or from the
// stream it names, and passes the result to answer, which picks accept or reject by the error
// code. Start and suspend carry a list of streams and go through list_response. Stream states
// change only after the answer has been handed over, with connection and label copied first,
// because the stream may be freed at the end.
struct ResponseRow {
    PrimType type;
    uint8_t signal;
};

const ResponseRow kResponses[] = {
    {AV_DISCOVER_RES, AVDTP_DISCOVER},
    {AV_GET_CAPABILITIES_RES, AVDTP_GET_CAPABILITIES},
    {AV_SET_CONFIGURATION_RES, AVDTP_SET_CONFIGURATION},
    {AV_GET_CONFIGURATION_RES, AVDTP_GET_CONFIGURATION},
    {AV_RECONFIGURE_RES, AVDTP_RECONFIGURE},
    {AV_OPEN_RES, AVDTP_OPEN},
    {AV_START_RES, AVDTP_START},
    {AV_CLOSE_RES, AVDTP_CLOSE},
    {AV_SUSPEND_RES, AVDTP_SUSPEND},
    {AV_ABORT_RES, AVDTP_ABORT},
    {AV_SECURITY_CONTROL_RES, AVDTP_SECURITY_CONTROL},
};

void send_accept(AvInstance *av, uint8_t connection, uint8_t label, uint8_t signal, const uint8_t *body,
                 uint16_t bodyLength)
{
    uint32_t length = 2u + bodyLength;
    // The sum is 32 bits wide, so a body of 65535 bytes gives 65537 here instead of wrapping to 1.
    // Nothing is allocated yet, so returning leaves nothing to free.
    if (length > AVDTP_JOINED_MAX)
        return;
    uint8_t *out = (uint8_t *)sched_alloc(length);
    out[0] = avdtpHeader(label, AVDTP_PKT_SINGLE, AVDTP_MSG_ACCEPT);
    out[1] = signal;
    if (bodyLength != 0)
        memcpy(out + 2, body, bodyLength);
    avSendSignal(av, connection, (uint16_t)length, out);
}

void answer(AvInstance *av, uint8_t connection, uint8_t label, uint8_t signal, uint8_t error, uint8_t extra,
            const uint8_t *body, uint16_t bodyLength)
{
    if (error == 0)
        send_accept(av, connection, label, signal, body, bodyLength);
    else
        avSendReject(av, connection, label, signal, extra, error);
}

// True when the index is in range, the record is in use and its connection number is in range, so
// callers may index both arrays afterwards. The range test comes first because the others read the
// record.
bool stream_ok(const AvInstance *av, uint8_t stream)
{
    return stream < AV_MAX_STREAMS && av->streams[stream].state != AV_STREAM_FREE &&
           av->streams[stream].connection < AV_MAX_CONNECTIONS;
}

void list_response(AvInstance *av, uint8_t signal, const AvStreamListRes *m)
{
    // Indexes past the streams (the indication's "no stream") are skipped.
    uint8_t first = AV_MAX_STREAMS;
    for (uint8_t i = 0; i < m->count && m->streams != nullptr; i++)
        if (stream_ok(av, m->streams[i])) {
            first = m->streams[i];
            break;
        }
    // On an error the failing stream decides the connection, which works even when the list itself
    // yields no usable stream.
    if (m->error != 0 && stream_ok(av, m->failing))
        first = m->failing;
    if (first >= AV_MAX_STREAMS)
        return;
    uint8_t connection = av->streams[first].connection;
    // A reject names the failing stream by its local SEID, held in the upper six bits of the byte:
    // SEID 5 goes out as 0x14.
    uint8_t extra = m->error != 0 && stream_ok(av, m->failing) ? (uint8_t)(av->streams[m->failing].localSeid << 2) : 0;
    answer(av, connection, m->label & 0x0F, signal, m->error, extra, nullptr, 0);
    for (uint8_t i = 0; i < m->count && m->streams != nullptr; i++) {
        uint8_t index = m->streams[i];
        if (!stream_ok(av, index))
            continue;
        // Streams listed before the failing one take the new state; the failing one and those
        // after it keep theirs.
        if (m->error != 0 && index == m->failing)
            break;
        AvStream *s = &av->streams[index];
        // After an accepted open the media channel may still be on its way, so a start in that
        // state is kept apart from plain streaming.
        if (signal == AVDTP_START) {
            s->state = s->state == AV_STREAM_OPEN_ACCEPTED ? AV_STREAM_STARTED_EARLY : AV_STREAM_STREAMING;
        } else {
            s->state = AV_STREAM_OPEN;
            avRingEmpty(s);
            s->wantedMode = AV_MODE_SNIFF;
            if (s->mediaCid != 0)
                avAskMode(s->mediaCid, AV_MODE_SNIFF);
        }
    }
}

} // namespace

void avSignalResponseHandler(AvInstance *av, void *msg)
{
    PrimType type = *(const PrimType *)msg;
    uint8_t signal = 0;
    for (const ResponseRow &r : kResponses)
        if (r.type == type)
            signal = r.signal;
    if (signal == 0)
        return;
    switch (type) {
    case AV_DISCOVER_RES: {
        const AvDiscoverRes *m = (const AvDiscoverRes *)msg;
        if (m->connection >= AV_MAX_CONNECTIONS)
            return;
        uint8_t count = m->entries != nullptr ? m->count : 0;
        // An 8-bit count at two bytes per entry can never need more than 510 bytes.
        uint8_t air[2 * 255];
        avdtpSepToAir(m->entries, count, air);
        answer(av, m->connection, m->label & 0x0F, signal, m->error, 0, air, (uint16_t)(2 * count));
        return;
    }
    case AV_GET_CAPABILITIES_RES: {
        const AvGetCapabilitiesRes *m = (const AvGetCapabilitiesRes *)msg;
        if (m->connection >= AV_MAX_CONNECTIONS)
            return;
        answer(av, m->connection, m->label & 0x0F, signal, m->error, 0, m->capabilities,
               m->capabilities ? m->length : 0);
        return;
    }
    case AV_START_RES:
    case AV_SUSPEND_RES:
        list_response(av, signal, (const AvStreamListRes *)msg);
        return;
    default:
        break;
    }
    // The remaining responses are read through the common head first, since stream and label are
    // needed whatever the exact type.
    const AvStreamRes *head = (const AvStreamRes *)msg;
    if (!stream_ok(av, head->stream))
        return;
    uint8_t index = head->stream;
    AvStream *s = &av->streams[index];
    uint8_t connection = s->connection;
    uint8_t label = head->label & 0x0F;
    switch (type) {
    case AV_SET_CONFIGURATION_RES:
    case AV_RECONFIGURE_RES: {
        const AvConfigurationRes *m = (const AvConfigurationRes *)msg;
        answer(av, connection, label, signal, m->error, m->category, nullptr, 0);
        if (type == AV_SET_CONFIGURATION_RES) {
            // A rejected configuration leaves no stream behind, so its slot is freed. A
            // reconfiguration changes no state either way.
            if (m->error == 0)
                s->state = AV_STREAM_CONFIGURED;
            else
                avFreeStream(av, index);
        }
        return;
    }
    case AV_GET_CONFIGURATION_RES:
    case AV_SECURITY_CONTROL_RES: {
        const AvStreamDataRes *m = (const AvStreamDataRes *)msg;
        answer(av, connection, label, signal, m->error, 0, m->data, m->data ? m->length : 0);
        return;
    }
    case AV_OPEN_RES:
        answer(av, connection, label, signal, head->error, 0, nullptr, 0);
        if (head->error == 0) {
            // The remote opens the media channel next.
            s->state = AV_STREAM_OPEN_ACCEPTED;
            avPostConnectAble(av);
        }
        return;
    case AV_CLOSE_RES:
        answer(av, connection, label, signal, head->error, 0, nullptr, 0);
        if (head->error == 0) {
            s->state = AV_STREAM_CLOSED_BY_REMOTE;
            avRingEmpty(s);
        }
        return;
    case AV_ABORT_RES:
        // An abort is accepted whatever error the application gave, and the slot is given up
        // straight after.
        send_accept(av, connection, label, signal, nullptr, 0);
        s->state = AV_STREAM_ABORTED_BY_REMOTE;
        avFreeStream(av, index);
        return;
    default:
        return;
    }
}
