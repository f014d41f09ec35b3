// Outgoing BNEP packets: Ethernet frames with their header built in a
// header block (general or compressed by the connection's addresses),
// control packets, and the one-write-outstanding send queue.
#include <cstring>

#include "stack/bnep/bnep_state.h"
#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

enum : uint8_t { PKT_GENERAL = 0, PKT_COMPRESSED = 2, PKT_SOURCE_ONLY = 3, PKT_DEST_ONLY = 4 };

// BNEP_S_WRITING stays set until bnepWriteDone, which keeps each connection to one outstanding
// write.
void write_now(BnepConn *c, MsgBlock *packet)
{
    c->state |= BNEP_S_WRITING;
    l2caSendDataWriteReq(c->cid, 0, packet);
}

// Takes the packet over whatever happens: it is written, queued, parked or freed. False means it
// was freed because there was no room.
bool queue_packet(BnepConn *c, MsgBlock *packet, bool flood = false)
{
    if (!(c->state & BNEP_S_WRITING)) {
        write_now(c, packet);
        return true;
    }
    if (c->queued >= BNEP_SEND_QUEUE_MAX) {
        // One flooded packet may wait outside a full queue; a second one is freed.
        if (flood && !c->flooding) {
            c->flooding = packet;
            return true;
        }
        msgBlockFreeChain(packet);
        return false;
    }
    c->sendQueue[c->queued++] = packet;
    return true;
}

// Slot k of an odd header block (after the leading type byte).
void put_slot(MsgBlock *h, uint16_t k, uint16_t v) { put16(h->data + 2 * k, v); }

} // namespace

// Copies the bytes, so callers can pass arrays from their stack.
void bnepSendControl(BnepConn *c, const uint8_t *bytes, uint16_t length)
{
    MsgBlock *b = msgBlockNew(length);
    std::memcpy(b->data, bytes, length);
    queue_packet(c, b);
}

// Addresses the peer can work out itself are left out: a destination equal to the peer's address
// and a source equal to ours.
bool bnepSendFrame(BnepConn *c, uint16_t protocol, const EtherAddr &dst, const EtherAddr &src, MsgBlock *payload,
                   bool flood)
{
    bool dstIsPeer = bnepEtherEqual(dst, c->remote);
    bool srcIsLocal = bnepEtherEqual(src, bnepData->local);
    uint8_t type = dstIsPeer ? (srcIsLocal ? PKT_COMPRESSED : PKT_SOURCE_ONLY)
                             : (srcIsLocal ? PKT_DEST_ONLY : PKT_GENERAL);
    // Counts 16-bit words after the type byte: 1 for the protocol and 3 per address. The header is
    // thus 3 bytes with no address, 9 with one and 15 with both.
    uint16_t words = 1;
    if (!dstIsPeer)
        words += 3;
    if (!srcIsLocal)
        words += 3;
    MsgBlock *h = msgBlockNewHeader((uint16_t)(1 + 2 * words), 1);
    put_slot(h, 0, type);
    uint16_t k = 1;
    // The destination goes before the source, the order in which bnepPacketIn reads them.
    if (!dstIsPeer)
        for (uint16_t w : dst.w)
            put_slot(h, k++, w);
    if (!srcIsLocal)
        for (uint16_t w : src.w)
            put_slot(h, k++, w);
    put_slot(h, k, protocol);
    h->next = payload;
    return queue_packet(c, h, flood);
}

void bnepWriteDone(BnepConn *c)
{
    c->state &= (uint16_t)~BNEP_S_WRITING;
    // A flooded packet is parked only behind a full queue, so an empty queue means none is
    // waiting.
    if (!c->queued)
        return;
    MsgBlock *next = c->sendQueue[0];
    c->queued--;
    std::memmove(c->sendQueue, c->sendQueue + 1, c->queued * sizeof(MsgBlock *));
    write_now(c, next);
    // Sending the head has freed one place, and the parked packet takes it at the end, so the
    // order of sending is kept and the slot is open for another flood.
    if (c->flooding) {
        c->sendQueue[c->queued++] = c->flooding;
        c->flooding = nullptr;
    }
}
