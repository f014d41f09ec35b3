// Received AVDTP messages: joining, the command checks with their rejects,
// the indications to the application, and the unknown signal's answer.
#include <cstring>

#include "core/dovra_log.h"
#include "profiles/avdtp_answer.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"

namespace {

// LEN_ABOVE2 serves commands with a list or data after the header, LEN_EXACT3 those with just one
// SEID byte.
enum : uint8_t { LEN_ANY, LEN_EXACT3, LEN_MIN4, LEN_ABOVE2 };
// How the command's stream is found, and what its absence answers.
enum : uint8_t { LOOK_NONE, LOOK_FREE, LOOK_STREAM_BAD_SEID, LOOK_STREAM_BAD_STATE, LOOK_STREAM_IGNORE };

// Turns a stream state into its bit, so a row can allow several states at once.
constexpr uint16_t st(uint32_t s) { return (uint16_t)(1u << s); }
// Works out to 0x1FF8, the states numbered 3 to 12.
constexpr uint16_t ABOVE_CONFIGURED = (uint16_t)(0x1FFFu & ~0x7u);

// The checks one command must pass before the application hears of it. received_command applies
// them in this order: length, stream lookup, stream state.
struct CheckRow {
    uint8_t lengthRule;
    uint8_t lookup;
    uint16_t states; // allowed states of the stream, 0 any
};

// Indexed by signal id.
const CheckRow kChecks[AVDTP_SIGNAL_LAST + 1] = {
    {LEN_ANY, LOOK_NONE, 0},
    {LEN_ANY, LOOK_NONE, 0},                                                     // DISCOVER
    {LEN_EXACT3, LOOK_NONE, 0},                                                  // GET_CAPABILITIES
    {LEN_MIN4, LOOK_FREE, 0},                                                    // SET_CONFIGURATION
    {LEN_EXACT3, LOOK_STREAM_BAD_SEID, ABOVE_CONFIGURED},                        // GET_CONFIGURATION
    {LEN_ABOVE2, LOOK_STREAM_BAD_SEID, st(AV_STREAM_OPEN)},                      // RECONFIGURE
    {LEN_EXACT3, LOOK_STREAM_BAD_STATE, st(AV_STREAM_CONFIGURED)},               // OPEN
    {LEN_ABOVE2, LOOK_STREAM_BAD_STATE, st(AV_STREAM_OPEN_ACCEPTED) | st(AV_STREAM_OPEN)}, // START
    {LEN_EXACT3, LOOK_STREAM_BAD_SEID, 0},                                       // CLOSE
    {LEN_ABOVE2, LOOK_STREAM_BAD_STATE, st(AV_STREAM_STREAMING)},                // SUSPEND
    {LEN_EXACT3, LOOK_STREAM_IGNORE, 0},                                         // ABORT
    {LEN_ABOVE2, LOOK_STREAM_BAD_SEID, 0},                                       // SECURITY_CONTROL
};

bool length_ok(uint8_t rule, uint16_t length)
{
    switch (rule) {
    case LEN_EXACT3: return length == 3;
    case LEN_MIN4: return length >= 4;
    case LEN_ABOVE2: return length > 2;
    default: return true;
    }
}

uint8_t *copy_of(const uint8_t *src, uint16_t length)
{
    if (length == 0)
        return nullptr;
    uint8_t *p = (uint8_t *)sched_alloc(length);
    memcpy(p, src, length);
    return p;
}

// Turns a checked command into the application's message. It relies on the length rules of kChecks
// for its reads and subtractions, and copies what it passes on, because the received message is
// freed after the call.
void send_indication(AvInstance *av, uint8_t connection, uint8_t signal, uint8_t label, uint8_t stream,
                     const uint8_t *msg, uint16_t length)
{
    switch (signal) {
    case AVDTP_DISCOVER: {
        AvDiscoverInd *m = (AvDiscoverInd *)sched_zalloc(sizeof(AvDiscoverInd));
        m->type = AV_DISCOVER_IND;
        m->connection = connection;
        m->label = label;
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_GET_CAPABILITIES: {
        AvGetCapabilitiesInd *m = (AvGetCapabilitiesInd *)sched_zalloc(sizeof(AvGetCapabilitiesInd));
        m->type = AV_GET_CAPABILITIES_IND;
        m->connection = connection;
        m->label = label;
        m->localSeid = (uint8_t)(msg[2] >> 2);
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_SET_CONFIGURATION: {
        AvStream *s = &av->streams[stream];
        // Clearing comes first, so nothing from the slot's previous use remains. Setting
        // CONFIGURING then takes the slot, and avFreeStreamIndex no longer offers it.
        avClearStream(s);
        s->state = AV_STREAM_CONFIGURING;
        s->connection = connection;
        // The first SEID is the local endpoint the peer wants, the second the peer's own. Bytes
        // 0x04 and 0x08 give local 1 and remote 2. Capabilities follow from the fifth byte and may
        // be empty.
        s->localSeid = (uint8_t)(msg[2] >> 2);
        s->remoteSeid = (uint8_t)(msg[3] >> 2);
        AvSetConfigurationInd *m = (AvSetConfigurationInd *)sched_zalloc(sizeof(AvSetConfigurationInd));
        m->type = AV_SET_CONFIGURATION_IND;
        m->connection = connection;
        m->label = label;
        m->stream = stream;
        m->localSeid = s->localSeid;
        m->remoteSeid = s->remoteSeid;
        m->length = (uint16_t)(length - 4);
        m->capabilities = copy_of(msg + 4, m->length);
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_RECONFIGURE:
    case AVDTP_SECURITY_CONTROL: {
        AvStreamDataInd *m = (AvStreamDataInd *)sched_zalloc(sizeof(AvStreamDataInd));
        m->type = signal == AVDTP_RECONFIGURE ? AV_RECONFIGURE_IND : AV_SECURITY_CONTROL_IND;
        m->stream = stream;
        m->label = label;
        // The data starts after the two header bytes and the SEID byte; a command of exactly 3
        // bytes gives length 0 and a null pointer.
        m->length = (uint16_t)(length - 3);
        m->data = copy_of(msg + 3, m->length);
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_START:
    case AVDTP_SUSPEND: {
        // Every listed SEID as a stream index, AV_MAX_STREAMS for one without.
        AvStreamListInd *m = (AvStreamListInd *)sched_zalloc(sizeof(AvStreamListInd));
        m->type = signal == AVDTP_START ? AV_START_IND : AV_SUSPEND_IND;
        m->label = label;
        // LEN_ABOVE2 ensures at least one SEID, so the count is never 0 here. It is capped to fit
        // the 8-bit field.
        uint32_t count = length - 2u;
        if (count > 255)
            count = 255;
        m->count = (uint8_t)count;
        m->streams = (uint8_t *)sched_alloc(count);
        for (uint32_t i = 0; i < count; i++)
            m->streams[i] = avStreamBySeid(av, connection, (uint8_t)(msg[2 + i] >> 2));
        avSendToMedia(av, m);
        return;
    }
    default: {
        // Indexed by signal id. The zero entries belong to signals that have their own case above,
        // or to id 0, which avSignalMessage keeps out.
        static const PrimType kInd[AVDTP_SIGNAL_LAST + 1] = {0, 0, 0, 0, AV_GET_CONFIGURATION_IND, 0, AV_OPEN_IND, 0,
                                                             AV_CLOSE_IND, 0, AV_ABORT_IND, 0};
        AvStreamInd *m = (AvStreamInd *)sched_zalloc(sizeof(AvStreamInd));
        m->type = kInd[signal];
        m->stream = stream;
        m->label = label;
        avSendToMedia(av, m);
        return;
    }
    }
}

// Runs a command through its row in kChecks: the first failed check sends one reject and stops,
// and only a command that passes them all becomes an indication. The signal must be 1 to 11, as it
// indexes the table directly; avSignalMessage ensures that.
void received_command(AvInstance *av, uint8_t connection, const uint8_t *msg, uint16_t length)
{
    uint8_t label = avdtpLabel(msg[0]);
    uint8_t signal = (uint8_t)(msg[1] & 0x3F);
    const CheckRow &row = kChecks[signal];
    if (!length_ok(row.lengthRule, length)) {
        avSendReject(av, connection, label, signal, 0, AV_RESULT_BAD_LENGTH);
        return;
    }
    uint8_t stream = AV_MAX_STREAMS;
    if (row.lookup == LOOK_FREE) {
        // This only finds a slot; send_indication takes it. The reject carries a service category,
        // since SET_CONFIGURATION rejects have that byte before the error.
        stream = avFreeStreamIndex(av);
        if (stream >= AV_MAX_STREAMS) {
            avSendReject(av, connection, label, signal, AVDTP_CAT_MEDIA_TRANSPORT, AV_RESULT_INSUFFICIENT_RESOURCES);
            return;
        }
    } else if (row.lookup != LOOK_NONE) {
        stream = avStreamBySeid(av, connection, (uint8_t)(msg[2] >> 2));
        // START and SUSPEND rejects return the refused SEID as it came, still shifted. Only the
        // first SEID of the list is checked here; the others are looked up in send_indication.
        uint8_t seidByte = (signal == AVDTP_START || signal == AVDTP_SUSPEND) ? msg[2] : 0;
        if (stream >= AV_MAX_STREAMS) {
            // An ABORT for a stream that does not exist gets no answer at all.
            if (row.lookup == LOOK_STREAM_IGNORE)
                return;
            uint8_t error = row.lookup == LOOK_STREAM_BAD_SEID ? AV_RESULT_BAD_ACP_SEID : AV_RESULT_BAD_STATE;
            avSendReject(av, connection, label, signal, seidByte, error);
            return;
        }
        // A states value of 0 skips this test, so CLOSE, ABORT and SECURITY_CONTROL pass in any
        // state that avStreamBySeid finds.
        if (row.states != 0 && (row.states & st(av->streams[stream].state)) == 0) {
            avSendReject(av, connection, label, signal, seidByte, AV_RESULT_BAD_STATE);
            return;
        }
    }
    send_indication(av, connection, signal, label, stream, msg, length);
}

} // namespace

uint8_t avFreeStreamIndex(const AvInstance *av)
{
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++)
        if (av->streams[i].state == AV_STREAM_FREE)
            return i;
    return AV_MAX_STREAMS;
}

// The SEID is the local one, as the peer addresses it in its commands. The connection must match
// as well, because the same SEID on another connection is a different stream. States beyond
// AV_STREAM_ABORTED_BY_REMOTE are not found.
uint8_t avStreamBySeid(const AvInstance *av, uint8_t connection, uint8_t localSeid)
{
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++) {
        const AvStream &s = av->streams[i];
        if (s.state != AV_STREAM_FREE && s.state <= AV_STREAM_ABORTED_BY_REMOTE && s.connection == connection &&
            s.localSeid == localSeid)
            return i;
    }
    return AV_MAX_STREAMS;
}

// The extra byte goes out only for signals whose reject has one, and is ignored for the rest.
// Refusing START with label 3 and SEID byte 0x14 gives {0x33, 0x07, 0x14, error}; refusing OPEN
// gives the three bytes {0x33, 0x06, error}.
void avSendReject(AvInstance *av, uint8_t connection, uint8_t label, uint8_t signal, uint8_t extra, uint8_t error)
{
    bool withExtra = avdtpRejectHasExtra(signal);
    uint16_t length = withExtra ? 4 : 3;
    uint8_t *out = (uint8_t *)sched_alloc(length);
    out[0] = avdtpHeader(label, AVDTP_PKT_SINGLE, AVDTP_MSG_REJECT);
    out[1] = signal;
    if (withExtra)
        out[2] = extra;
    out[length - 1] = error;
    avSendSignal(av, connection, length, out);
}

// Takes over the packet: avdtpJoin keeps it, frees it or hands it back. Whatever comes back, a
// single packet or a joined block, is freed here once it has been handled.
void avSignalReceive(AvInstance *av, uint8_t connection, uint8_t *packet, uint16_t length)
{
    uint16_t joinedLength = 0;
    uint8_t *joined = avdtpJoin(&av->partials, av->connections[connection].cid, packet, length, &joinedLength);
    if (joined == nullptr)
        return;
    avSignalMessage(av, connection, joined, joinedLength);
    pfree(joined);
}

// Sorts a whole message into command or answer. It only reads the message, which stays with the
// caller. The length test covers the two header bytes that every path below reads.
void avSignalMessage(AvInstance *av, uint8_t connection, const uint8_t *message, uint16_t length)
{
    if (length < 2)
        return;
    // The signal id is the low six bits; the upper two are masked off before the range check that
    // guards the tables.
    uint8_t signal = (uint8_t)(message[1] & 0x3F);
    bool known = signal >= AVDTP_DISCOVER && signal <= AVDTP_SIGNAL_LAST;
    switch (avdtpMessageType(message[0])) {
    case AVDTP_MSG_COMMAND:
        if (known) {
            received_command(av, connection, message, length);
        } else {
            // Answered as the phones we meet expect, not with a general reject.
            uint8_t *out = (uint8_t *)sched_alloc(2);
            out[0] = (uint8_t)(message[0] & 0xF0);
            out[1] = 0x00;
            avSendSignal(av, connection, 2, out);
        }
        return;
    case AVDTP_MSG_ACCEPT:
    case AVDTP_MSG_REJECT:
        if (known)
            avSignalAnswer(av, connection, message, length);
        return;
    default:
        return; // general reject
    }
}
