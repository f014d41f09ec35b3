// Media packets both ways: the ring of packets waiting for the channel, the
// RTP sequence number, the level reports, and packets passed up uncopied.
#include "core/dovra_log.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "profiles/avdtp_signal.h"

namespace {

constexpr uint16_t RTP_HEADER = 12;
constexpr uint16_t LEVEL_FULL = 10;

// The level uses avRingLevel's scale of 0 to 10. The message is a new block that goes to the media
// queue, or to the application queue when no media queue is set.
void send_level(AvInstance *av, uint8_t stream, uint16_t level)
{
    AvMediaPacketCfm *m = (AvMediaPacketCfm *)sched_zalloc(sizeof(AvMediaPacketCfm));
    m->type = AV_MEDIA_PACKET_CFM;
    m->stream = stream;
    m->level = level;
    avSendToMedia(av, m);
}

// Numbers the packet as it leaves, not when it is queued, so packets a full ring gave up leave no
// gap in the sequence. Number 0x1234 is written as 0x12, 0x34, and 65535 wraps to 0. Setting
// inFlight holds later packets in the ring until avDataCfmHandler clears it.
void send_packet(AvStream *s, uint8_t *packet, uint16_t length)
{
    packet[2] = (uint8_t)(s->sequence >> 8);
    packet[3] = (uint8_t)s->sequence;
    s->sequence++;
    s->ring.inFlight = 1;
    avSendCm(cmBuildL2caDataReq(s->mediaCid, length, packet));
}

void ring_put(AvMediaRing *r, uint8_t *packet, uint16_t length)
{
    if (r->count == AV_MEDIA_RING_SIZE) {
        // A full ring gives up its oldest packet.
        pfree(r->packets[r->read]);
        // avRingEmpty frees every slot that is not null, so a pointer left here would be freed
        // twice.
        r->packets[r->read] = nullptr;
        r->read = (uint16_t)((r->read + 1) % AV_MEDIA_RING_SIZE);
        r->count--;
    }
    r->packets[r->write] = packet;
    r->lengths[r->write] = length;
    r->write = (uint16_t)((r->write + 1) % AV_MEDIA_RING_SIZE);
    r->count++;
}

} // namespace

uint16_t avRingLevel(const AvMediaRing *ring)
{
    if (ring->count == 0)
        return 0;
    if (ring->count >= AV_MEDIA_RING_SIZE)
        return LEVEL_FULL;
    // Adding the ring size first keeps the difference positive after write has wrapped: write 5
    // and read 95 give 10 packets, level 1. One to nine packets round down to 0.
    return (uint16_t)(((ring->write + AV_MEDIA_RING_SIZE - ring->read) % AV_MEDIA_RING_SIZE) / 10);
}

// Goes through all slots, not just read to write, and so relies on empty slots being null.
// inFlight stays as it is, because it tracks the packet already with the channel.
void avRingEmpty(AvStream *s)
{
    AvMediaRing *r = &s->ring;
    for (uint16_t i = 0; i < AV_MEDIA_RING_SIZE; i++) {
        if (r->packets[i] != nullptr)
            pfree(r->packets[i]);
        r->packets[i] = nullptr;
    }
    r->write = 0;
    r->read = 0;
    r->count = 0;
    r->fullReported = 0;
}

void avMediaPacketReqHandler(AvInstance *av, void *msg)
{
    AvMediaPacketReq *m = (AvMediaPacketReq *)msg;
    if (m->stream >= AV_MAX_STREAMS || m->packet == nullptr)
        return;
    AvStream *s = &av->streams[m->stream];
    if (s->state != AV_STREAM_STREAMING || s->mediaCid == 0)
        return;
    if (m->length < RTP_HEADER) {
        DLOGE("%s error: media packet of %u bytes has no RTP header, dropped\n", __func__, (unsigned)m->length);
        return;
    }
    uint8_t *packet = m->packet;
    // From here the ring or the channel owns the packet. The returns above leave it in the
    // message, where avFreePrimData still finds it.
    m->packet = nullptr;
    if (s->wantedMode == AV_MODE_SNIFF) {
        // Changed before asking, so the packets that follow do not ask for active mode again.
        s->wantedMode = AV_MODE_ACTIVE;
        avAskMode(s->mediaCid, AV_MODE_ACTIVE);
    }
    if (!s->ring.inFlight)
        send_packet(s, packet, m->length);
    else
        ring_put(&s->ring, packet, m->length);
    uint16_t interval = av->mediaConfirmInterval;
    if (interval > 0) {
        // The count is raised before the comparison: with an interval of 50, the 51st packet sends
        // the level and starts again from 0.
        if (++s->sinceConfirm > interval) {
            s->sinceConfirm = 0;
            send_level(av, m->stream, avRingLevel(&s->ring));
        }
    } else if (s->ring.count == AV_MEDIA_RING_SIZE && !s->ring.fullReported) {
        // With interval 0 only the extremes are reported: full once here, then empty from
        // avDataCfmHandler, which clears the flag again.
        s->ring.fullReported = 1;
        send_level(av, m->stream, LEVEL_FULL);
    }
}

// Signalling and media channels share this confirm, so the channel id decides. For media, each
// confirm releases at most one queued packet, which keeps a single packet in flight per stream.
void avDataCfmHandler(AvInstance *av, void *msg)
{
    const CmL2caDataCfm *m = (const CmL2caDataCfm *)msg;
    AvConnection *c = avConnectionByCid(av, m->cid);
    if (c != nullptr) {
        avSignalPacketDone(c);
        return;
    }
    int index = avStreamByMediaCid(av, m->cid);
    if (index < 0)
        return;
    AvStream *s = &av->streams[index];
    AvMediaRing *r = &s->ring;
    r->inFlight = 0;
    // Outside streaming the queued packets stay in the ring; avRingEmpty frees them.
    if (r->count != 0 && s->state == AV_STREAM_STREAMING) {
        uint8_t *packet = r->packets[r->read];
        uint16_t length = r->lengths[r->read];
        r->packets[r->read] = nullptr;
        r->read = (uint16_t)((r->read + 1) % AV_MEDIA_RING_SIZE);
        r->count--;
        send_packet(s, packet, length);
    }
    if (av->mediaConfirmInterval == 0 && r->fullReported && r->count == 0) {
        r->fullReported = 0;
        send_level(av, (uint8_t)index, 0);
    }
}

void avDataIndHandler(AvInstance *av, void *msg)
{
    CmL2caDataInd *m = (CmL2caDataInd *)msg;
    int index = avStreamByMediaCid(av, m->cid);
    if (index >= 0) {
        // The buffer goes up as it came, in the indication's own block: a
        // media packet costs the manager no allocation.
        static_assert(sizeof(AvMediaPacketInd) <= sizeof(CmL2caDataInd), "the indication reuses the CM's block");
        // Both fields are read before the indication is written, since ind and m are the same
        // memory.
        uint8_t *packet = m->data;
        uint16_t length = m->length;
        AvMediaPacketInd *ind = (AvMediaPacketInd *)msg;
        ind->type = AV_MEDIA_PACKET_IND;
        ind->stream = (uint8_t)index;
        ind->length = length;
        ind->packet = packet;
        // Marks the block as passed on: it now belongs to the receiver of the indication.
        av->saved = 1;
        avSendToMedia(av, ind);
        return;
    }
    AvConnection *c = avConnectionByCid(av, m->cid);
    if (c == nullptr || m->data == nullptr)
        return;
    uint8_t *packet = m->data;
    // Taken out of the message, because avSignalReceive is handed the buffer itself.
    m->data = nullptr;
    avSignalReceive(av, (uint8_t)(c - av->connections), packet, m->length);
}
