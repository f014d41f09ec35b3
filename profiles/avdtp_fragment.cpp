/*
 * Cuts outgoing signalling messages to the channel's MTU and joins received packets into whole
 * messages. Unfinished messages wait in the caller's list, with their packets chained in order of
 * arrival, until an end packet turns them into one block. A new start packet replaces the
 * channel's unfinished message, so a channel has at most one entry. Packets handed to the join are
 * owned by it: they are chained, returned or freed.
 */
#include <cstring>

#include "core/dovra_log.h"
#include "profiles/avdtp_codec.h"

static uint8_t *packet_of(uint8_t byte0, const uint8_t *body, uint16_t bodyLength)
{
    uint8_t *p = (uint8_t *)sched_alloc((size_t)bodyLength + 1);
    p[0] = byte0;
    memcpy(p + 1, body, bodyLength);
    return p;
}

void avdtpFragment(uint8_t *message, uint16_t length, uint16_t mtu, AvdtpPacketFn emit, void *ctx)
{
    // Below an MTU of 3 a start packet would have no room for payload, so the message goes out
    // uncut. The block then belongs to emit and must not be freed here.
    if (length <= mtu || mtu < 3) {
        emit(ctx, message, length);
        return;
    }
    // The mask clears the packet type and keeps the label and message type, which every packet
    // repeats.
    uint8_t head = (uint8_t)(message[0] & 0xF3);
    // Start: header, packet count, then MTU - 2 bytes from the signal id on.
    uint8_t *start = (uint8_t *)sched_alloc(mtu);
    start[0] = (uint8_t)(head | AVDTP_PKT_START << 2);
    start[1] = avdtpPacketCount(length, mtu);
    memcpy(start + 2, message + 1, (size_t)mtu - 2);
    emit(ctx, start, mtu);
    // Counts the message bytes already sent, the header included. For 100 bytes and an MTU of 48,
    // the start packet takes it to 47, one continue packet to 94, and the end packet carries the
    // last 6.
    uint32_t pos = 1u + (mtu - 2u);
    while (length - pos > (uint32_t)(mtu - 1)) {
        emit(ctx, packet_of((uint8_t)(head | AVDTP_PKT_CONTINUE << 2), message + pos, (uint16_t)(mtu - 1)), mtu);
        pos += mtu - 1u;
    }
    uint16_t rest = (uint16_t)(length - pos);
    emit(ctx, packet_of((uint8_t)(head | AVDTP_PKT_END << 2), message + pos, rest), (uint16_t)(rest + 1));
    pfree(message);
}

static void free_entry(AvPartialMessage *e)
{
    AvPartialPacket *p = e->first;
    while (p != nullptr) {
        AvPartialPacket *next = p->next;
        pfree(p->packet);
        pfree(p);
        p = next;
    }
    pfree(e);
}

// Returns the link that points at the entry, or the null link at the end of the list, so callers
// can unlink the head and later entries alike.
static AvPartialMessage **find_entry(AvPartialMessage **list, uint16_t cid)
{
    while (*list != nullptr && (*list)->cid != cid)
        list = &(*list)->next;
    return list;
}

void avdtpDropPartial(AvPartialMessage **list, uint16_t cid)
{
    AvPartialMessage **link = find_entry(list, cid);
    if (*link == nullptr)
        return;
    AvPartialMessage *e = *link;
    *link = e->next;
    free_entry(e);
}

void avdtpDropAllPartials(AvPartialMessage **list)
{
    while (*list != nullptr) {
        AvPartialMessage *e = *list;
        *list = e->next;
        free_entry(e);
    }
}

static void append_packet(AvPartialMessage *e, uint8_t *packet, uint16_t length)
{
    AvPartialPacket *p = (AvPartialPacket *)sched_zalloc(sizeof(AvPartialPacket));
    p->packet = packet;
    p->length = length;
    if (e->last != nullptr)
        e->last->next = p;
    else
        e->first = p;
    e->last = p;
    e->received++;
}

// Joined: byte 0 of the start packet, the start packet from its third byte,
// every later packet without its first byte.
static uint8_t *join_entry(const AvPartialMessage *e, uint16_t *joinedLength)
{
    // The total grew by length - 1 for each packet, which is exactly what gets copied: the start
    // packet loses its count byte, later ones their header.
    uint8_t *out = (uint8_t *)sched_alloc(e->total);
    uint32_t pos = 0;
    for (const AvPartialPacket *p = e->first; p != nullptr; p = p->next) {
        if (p == e->first) {
            out[pos++] = (uint8_t)(p->packet[0] & 0xF3);
            memcpy(out + pos, p->packet + 2, p->length - 2u);
            pos += p->length - 2u;
        } else {
            memcpy(out + pos, p->packet + 1, p->length - 1u);
            pos += p->length - 1u;
        }
    }
    *joinedLength = (uint16_t)pos;
    return out;
}

uint8_t *avdtpJoin(AvPartialMessage **list, uint16_t cid, uint8_t *packet, uint16_t length, uint16_t *joinedLength)
{
    if (length == 0) {
        pfree(packet);
        return nullptr;
    }
    uint8_t type = avdtpPacketType(packet[0]);
    if (type == AVDTP_PKT_SINGLE) {
        *joinedLength = length;
        return packet;
    }
    if (type == AVDTP_PKT_START) {
        avdtpDropPartial(list, cid);
        // Header, packet count and signal id at the least.
        if (length < 3) {
            DLOGE("%s error: start packet of %u bytes dropped\n", __func__, (unsigned)length);
            pfree(packet);
            return nullptr;
        }
        AvPartialMessage *e = (AvPartialMessage *)sched_zalloc(sizeof(AvPartialMessage));
        e->cid = cid;
        e->announced = packet[1];
        e->total = length - 1u;
        append_packet(e, packet, length);
        e->next = *list;
        *list = e;
        return nullptr;
    }
    AvPartialMessage **link = find_entry(list, cid);
    AvPartialMessage *e = *link;
    if (e == nullptr) {
        pfree(packet);
        return nullptr;
    }
    uint32_t total = e->total + (length - 1u);
    // The start packet counts as received, so with 3 announced the third packet is still taken and
    // a fourth drops the whole message.
    if (e->received >= e->announced || total > AVDTP_JOINED_MAX) {
        DLOGE("%s error: message of channel 0x%x past its %u packets or %u bytes, dropped\n", __func__,
              (unsigned)cid, (unsigned)e->announced, (unsigned)total);
        avdtpDropPartial(list, cid);
        pfree(packet);
        return nullptr;
    }
    e->total = total;
    append_packet(e, packet, length);
    if (type == AVDTP_PKT_CONTINUE)
        return nullptr;
    uint8_t *joined = join_entry(e, joinedLength);
    *link = e->next;
    free_entry(e);
    return joined;
}
