// Received accepts and rejects matched to the pending command.
#include <cstring>

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/avdtp_answer.h"
#include "profiles/avdtp_codec.h"
#include "profiles/avdtp_signal.h"

namespace {

uint8_t *copy_of(const uint8_t *src, uint16_t length)
{
    if (length == 0)
        return nullptr;
    uint8_t *p = (uint8_t *)sched_alloc(length);
    memcpy(p, src, length);
    return p;
}

// The timer argument packs the awaited command as signal << 8 | label << 4, and the low four bits
// are ignored here. With signal 7 and label 3, every value from 0x0730 to 0x073F matches.
bool timer_names(uint16_t arg, uint8_t signal, uint8_t label)
{
    return (arg >> 8) == signal && ((arg >> 4) & 0x0F) == label;
}

// The stream whose command of `signal` with `label` waits on the connection.
uint8_t pending_stream(const AvInstance *av, uint8_t connection, uint8_t signal, uint8_t label)
{
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++) {
        const AvStream &s = av->streams[i];
        // A START or SUSPEND can put one label on several streams, but only one of them carries
        // the timer. The running timer therefore picks the stream, and the label alone would not
        // be enough.
        if (s.state != AV_STREAM_FREE && s.connection == connection && s.label == label && s.timer != TIMER_ID_NONE &&
            timer_names(s.timerArg, signal, label))
            return i;
    }
    return AV_MAX_STREAMS;
}

// The block starts zeroed, so whatever a caller leaves unset, such as the length and data pointer
// of a rejected request, reaches the application as 0 and null.
template <typename T> T *up(PrimType type)
{
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = type;
    return m;
}

// Answers DISCOVER and GET_CAPABILITIES, which belong to the connection and not to a stream. A
// reject must have at least 3 bytes, since its error is read from msg[2]; avSignalAnswer checks
// that first.
void connection_answer(AvInstance *av, uint8_t connection, uint8_t signal, uint8_t label, bool accept,
                       const uint8_t *msg, uint16_t length)
{
    uint8_t result = accept ? 0 : msg[2];
    if (signal == AVDTP_DISCOVER) {
        AvDiscoverCfm *m = up<AvDiscoverCfm>(AV_DISCOVER_CFM);
        m->connection = connection;
        m->label = label;
        m->result = result;
        if (accept) {
            // Each entry takes two bytes after the two header bytes, and an odd trailing byte is
            // ignored: 7 bytes give (7 - 2) / 2 = 2 entries. The cap at 255 keeps the count within
            // its 8-bit field and matches what avdtpSepFromAir can take.
            uint32_t count = (length - 2u) / 2u;
            if (count > 255)
                count = 255;
            m->count = (uint8_t)count;
            if (count != 0) {
                m->entries = (AvSepEntry *)sched_alloc(count * sizeof(AvSepEntry));
                avdtpSepFromAir(msg + 2, (uint8_t)count, m->entries);
            }
        }
        avSendToMedia(av, m);
        return;
    }
    AvGetCapabilitiesCfm *m = up<AvGetCapabilitiesCfm>(AV_GET_CAPABILITIES_CFM);
    m->connection = connection;
    m->label = label;
    m->result = result;
    if (accept) {
        m->length = (uint16_t)(length - 2);
        m->capabilities = copy_of(msg + 2, m->length);
    }
    avSendToMedia(av, m);
}

void send_start_cfm(AvInstance *av, PrimType type, uint8_t connection, uint8_t label, uint8_t result, uint8_t stream)
{
    AvStartCfm *m = up<AvStartCfm>(type);
    m->connection = connection;
    m->label = label;
    m->result = result;
    m->stream = stream;
    avSendToMedia(av, m);
}

// Puts a stream back to OPEN, drops the media still queued in its ring, and lets the link go to
// sniff mode. The mode is requested only when a media channel exists; wantedMode is recorded
// either way.
void suspended(AvInstance *av, AvStream *s)
{
    s->state = AV_STREAM_OPEN;
    avRingEmpty(s);
    s->wantedMode = AV_MODE_SNIFF;
    if (s->mediaCid != 0)
        avAskMode(s->mediaCid, AV_MODE_SNIFF);
    (void)av;
}

// START and SUSPEND: the other streams listed under the same label go with
// the one that carried the timer.
void list_answer(AvInstance *av, uint8_t connection, uint8_t signal, uint8_t label, uint8_t index, bool accept,
                 const uint8_t *msg)
{
    uint8_t failing = index;
    uint8_t result = 0;
    if (!accept) {
        // These rejects hold the refused SEID in msg[2], shifted left by two, and the error in
        // msg[3]. The SEID is the peer's own, so it is compared with remoteSeid and not localSeid.
        result = msg[3];
        failing = AV_MAX_STREAMS;
        for (uint8_t i = 0; i < AV_MAX_STREAMS; i++) {
            const AvStream &s = av->streams[i];
            if (s.state != AV_STREAM_FREE && s.connection == connection && s.label == label &&
                s.remoteSeid == (msg[2] >> 2))
                failing = i;
        }
    }
    for (uint8_t i = 0; i < AV_MAX_STREAMS; i++) {
        AvStream *s = &av->streams[i];
        if (s->state == AV_STREAM_FREE || s->connection != connection || s->label != label)
            continue;
        // A reject splits the streams by index: those below the refused one count as done, that
        // one and those above it as not done. With streams 0, 1 and 2 under one label and 1
        // refused, START leaves 0 STREAMING and returns 1 and 2 to OPEN, while SUSPEND suspends 0
        // only.
        bool before = accept || i < failing;
        if (signal == AVDTP_START) {
            // A stream that left STARTING while the command was pending keeps its newer state.
            if (s->state == AV_STREAM_STARTING)
                s->state = before ? AV_STREAM_STREAMING : AV_STREAM_OPEN;
        } else if (before && (s->state == AV_STREAM_STREAMING || (accept && i == index))) {
            suspended(av, s);
        }
        // Clearing the label and timer on each listed stream keeps a later answer that reuses the
        // label from matching them.
        s->label = AV_LABEL_NONE;
        avStopStreamTimer(s);
    }
    // One confirm covers the whole list. After an accept, failing still equals index, so it names
    // the stream that carried the timer.
    uint8_t named = failing < AV_MAX_STREAMS ? failing : index;
    send_start_cfm(av, signal == AVDTP_START ? AV_START_CFM : AV_SUSPEND_CFM, connection, label, result, named);
}

// Handles the signals that concern a single stream. The caller has already stopped the timer and
// cleared the label, so branches that wait for a further event must store the label again.
void stream_answer(AvInstance *av, uint8_t connection, uint8_t signal, uint8_t label, uint8_t index, bool accept,
                   const uint8_t *msg, uint16_t length)
{
    AvStream *s = &av->streams[index];
    uint8_t result = accept ? 0 : (avdtpRejectHasExtra(signal) ? msg[3] : msg[2]);
    switch (signal) {
    case AVDTP_SET_CONFIGURATION: {
        AvSetConfigurationCfm *m = up<AvSetConfigurationCfm>(AV_SET_CONFIGURATION_CFM);
        m->connection = connection;
        m->label = label;
        m->result = result;
        m->stream = index;
        // A rejected SET_CONFIGURATION or RECONFIGURE names the offending service category in
        // msg[2], ahead of the error in msg[3].
        m->category = accept ? 0 : msg[2];
        avSendToMedia(av, m);
        // The slot was taken for this configuration, so a refusal gives it back; an accept makes
        // the stream ready for OPEN.
        if (accept)
            s->state = AV_STREAM_CONFIGURED;
        else
            avFreeStream(av, index);
        return;
    }
    case AVDTP_GET_CONFIGURATION: {
        AvGetConfigurationCfm *m = up<AvGetConfigurationCfm>(AV_GET_CONFIGURATION_CFM);
        // Only the label ties this confirm to its request, as no stream index is filled in.
        // RECONFIGURE below works the same way.
        m->label = label;
        m->result = result;
        if (accept) {
            m->length = (uint16_t)(length - 2);
            m->data = copy_of(msg + 2, m->length);
        }
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_RECONFIGURE: {
        AvReconfigureCfm *m = up<AvReconfigureCfm>(AV_RECONFIGURE_CFM);
        m->label = label;
        m->result = result;
        m->category = accept ? 0 : msg[2];
        avSendToMedia(av, m);
        return;
    }
    case AVDTP_OPEN:
        if (accept) {
            // AV_OPEN_CFM, with the label, follows when the media channel is up.
            s->state = AV_STREAM_OPENING;
            s->label = label;
            avSendCm(cmBuildL2caConnectReq(avQueue, av->connections[connection].addr, AV_PSM, AV_PSM,
                                           av->outgoingSecurity));
            return;
        }
        {
            // Reached on a reject only; the stream's state is left as it was, so OPEN can be tried
            // again.
            AvOpenCfm *m = up<AvOpenCfm>(AV_OPEN_CFM);
            m->stream = index;
            m->label = label;
            m->result = result;
            avSendToMedia(av, m);
        }
        return;
    case AVDTP_CLOSE:
    case AVDTP_ABORT:
        // Releasing the media channel comes first, and the stream keeps its slot until then. A
        // rejected CLOSE skips this block, confirms the error and leaves the stream in place.
        if (accept && s->mediaCid != 0) {
            // The confirm follows at the media channel's disconnection.
            s->state = signal == AVDTP_CLOSE ? AV_STREAM_CLOSING : AV_STREAM_ABORTING;
            s->label = label;
            avSendCm(cmBuildL2caReleaseReq(s->mediaCid));
            return;
        }
        if (signal == AVDTP_CLOSE) {
            AvCloseCfm *m = up<AvCloseCfm>(AV_CLOSE_CFM);
            m->label = label;
            m->result = result;
            m->stream = index;
            avSendToMedia(av, m);
        } else {
            // This confirm has no result to fill in, because avSignalAnswer drops rejects of ABORT
            // before they get here.
            AvStreamInd *m = up<AvStreamInd>(AV_ABORT_CFM);
            m->stream = index;
            m->label = label;
            avSendToMedia(av, m);
        }
        // Without a media channel nothing else would end the stream.
        if (accept)
            avFreeStream(av, index);
        return;
    case AVDTP_SECURITY_CONTROL: {
        AvSecurityControlCfm *m = up<AvSecurityControlCfm>(AV_SECURITY_CONTROL_CFM);
        m->stream = index;
        m->label = label;
        m->result = result;
        if (accept) {
            m->length = (uint16_t)(length - 2);
            m->data = copy_of(msg + 2, m->length);
        }
        avSendToMedia(av, m);
        return;
    }
    default:
        return;
    }
}

} // namespace

// Expects at least the two header bytes. An answer counts only if a running timer holds the same
// signal and label, so late, repeated or unrequested answers change nothing.
void avSignalAnswer(AvInstance *av, uint8_t connection, const uint8_t *msg, uint16_t length)
{
    uint8_t label = avdtpLabel(msg[0]);
    uint8_t signal = (uint8_t)(msg[1] & 0x3F);
    bool accept = avdtpMessageType(msg[0]) == AVDTP_MSG_ACCEPT;
    if (!accept) {
        // A reject too short for its fields is left to the time-out.
        uint16_t need = avdtpRejectHasExtra(signal) ? 4 : 3;
        if (signal == AVDTP_ABORT || length < need) {
            DLOGE("%s error: reject of signal %u with %u bytes dropped\n", __func__, (unsigned)signal,
                  (unsigned)length);
            return;
        }
    }
    if (signal == AVDTP_DISCOVER || signal == AVDTP_GET_CAPABILITIES) {
        AvConnection *c = &av->connections[connection];
        if (c->timer == TIMER_ID_NONE || !timer_names(c->timerArg, signal, label))
            return;
        avStopConnectionTimer(c);
        connection_answer(av, connection, signal, label, accept, msg, length);
        return;
    }
    uint8_t index = pending_stream(av, connection, signal, label);
    if (index >= AV_MAX_STREAMS)
        return;
    AvStream *s = &av->streams[index];
    avStopStreamTimer(s);
    // This branch must stay ahead of the label reset below, since list_answer finds the streams of
    // the command by that label.
    if (signal == AVDTP_START || signal == AVDTP_SUSPEND) {
        list_answer(av, connection, signal, label, index, accept, msg);
        return;
    }
    s->label = AV_LABEL_NONE;
    stream_answer(av, connection, signal, label, index, accept, msg, length);
}
