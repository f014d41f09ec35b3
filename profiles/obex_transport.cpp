/*
 * Carries OBEX packets over a link that delivers and accepts them in pieces. obexReceive collects
 * incoming bytes in the ObexTransport until a packet is whole and hands it to the caller. obexSend
 * posts a packet, or its first frame, to the connection manager; each later obexDataConfirmed
 * sends the next frame or marks the link idle. One outgoing packet can be held at a time, and
 * ready is 0 from a posted piece until a confirmation finds nothing left to send. The response
 * builders at the end go out through obexSend.
 */
#include "profiles/obex_transport.h"

#include "core/dovra_log.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/scheduler/sched.h"
#include "profiles/common_lib.h"
#include "profiles/obex_build.h"
#include "profiles/obex_text.h"

namespace {

void postPiece(ObexTransport *t, uint8_t *data, uint32_t n)
{
    // The buffer goes with the request and is not touched here afterwards, which is why pieces of
    // a held packet are posted as copies.
    sched_post_message(cmQueue, CM_PRIM, cmBuildDataReq(t->link, t->serverChannel, (uint16_t)n, data));
    t->ready = 0;
}

uint8_t *copyOf(const uint8_t *src, uint32_t n)
{
    uint8_t *p = (uint8_t *)sched_alloc(n ? n : 1);
    btMemCopy(p, src, n);
    return p;
}

void refuse(ObexTransport *t, uint8_t opcode, const char *why)
{
    DLOGE("obex error: %s, packet refused", why);
    // A CONNECT response has a longer head than other responses, with version, flags and maximum
    // packet length, so it needs its own builder.
    if (opcode == OBEX_CONNECT)
        obexSendConnectResponse(t, OBEX_BAD_REQUEST, "INVALID length");
    else
        obexSendErrorResponse(t, OBEX_BAD_REQUEST);
}

} // namespace

void obexTransportInit(ObexTransport *t)
{
    // Overwrites the packet pointers without freeing them, so a transport that may hold packets
    // has to go through obexTransportReset first.
    btMemFill(t, 0, sizeof *t);
    t->ready = 1;
    t->frameSize = OBEX_DEFAULT_FRAME_SIZE;
    t->maxRxPacket = OBEX_DEFAULT_MAX_RX_PACKET;
}

void obexTransportReset(ObexTransport *t)
{
    // Drops half-received and unsent packets but keeps the link, channel, frame size and receive
    // limit.
    pfree(t->rxPacket);
    pfree(t->txPacket);
    t->rxPacket = nullptr;
    t->txPacket = nullptr;
    t->rxLength = 0;
    t->rxHave = 0;
    t->headLength = 0;
    t->txLength = 0;
    t->txOffset = 0;
    t->ready = 1;
}

int obexReceive(ObexTransport *t, const uint8_t *data, uint32_t n, uint8_t **pkt, uint32_t *len)
{
    if (t->rxPacket) {
        uint32_t take = t->rxLength - t->rxHave;
        if (take > n)
            take = n; // bytes beyond the announced length are dropped
        btMemCopy(t->rxPacket + t->rxHave, data, take);
        t->rxHave = (uint16_t)(t->rxHave + take);
        if (t->rxHave < t->rxLength)
            return 0;
        *pkt = t->rxPacket;
        *len = t->rxLength;
        // Ownership passes to the caller; clearing the pointer makes the next bytes start a new
        // packet.
        t->rxPacket = nullptr;
        t->rxLength = t->rxHave = 0;
        return 1;
    }
    // The length field may itself be split: keep bytes until the head is whole.
    uint8_t *joined = nullptr;
    if (t->headLength) {
        joined = (uint8_t *)sched_alloc(t->headLength + n + 1);
        btMemCopy(joined, t->head, t->headLength);
        btMemCopy(joined + t->headLength, data, n);
        n += t->headLength;
        data = joined;
        t->headLength = 0;
    }
    // Fewer than 3 bytes do not hold the whole length field, so at most 2 are kept in head. If 1
    // byte is kept and 4 arrive, the joined buffer has 5 and parsing goes on.
    if (n < OBEX_HEAD_SIZE) {
        btMemCopy(t->head, data, n);
        t->headLength = (uint8_t)n;
        pfree(joined);
        return 0;
    }
    uint16_t announced = obexGet16(data + 1);
    int done = 0;
    if (announced < OBEX_HEAD_SIZE) {
        refuse(t, data[0], "announced length below the head");
    } else if (n >= announced) {
        *pkt = joined ? joined : copyOf(data, n);
        *len = n;
        return 1;
    } else if (announced > t->maxRxPacket) {
        refuse(t, data[0], "packet above the largest accepted");
    } else {
        // Room for the whole packet is taken at once, and later calls fill it from rxHave on.
        t->rxPacket = (uint8_t *)sched_alloc(announced);
        btMemCopy(t->rxPacket, data, n);
        t->rxLength = announced;
        t->rxHave = (uint16_t)n;
    }
    pfree(joined);
    return done;
}

int obexSend(ObexTransport *t, uint8_t *pkt, uint32_t len)
{
    // The packet belongs to this function from the call on, so it is freed even when refused. The
    // caller must not use or free it after either result.
    if (t->txPacket) {
        pfree(pkt);
        return 0;
    }
    // A piece is still unconfirmed, so the packet waits whole; with offset 0 the next confirmation
    // sends its first frame.
    if (!t->ready) {
        t->txPacket = pkt;
        t->txLength = len;
        t->txOffset = 0;
        return 1;
    }
    if (len > t->frameSize) {
        t->txPacket = pkt;
        t->txLength = len;
        // With frames of 100, a 250-byte packet goes out as 0-99 here, then 100-199 and 200-249 on
        // the next two confirmations; the third confirmation sets ready.
        t->txOffset = t->frameSize;
        postPiece(t, copyOf(pkt, t->frameSize), t->frameSize);
    } else {
        postPiece(t, pkt, len);
    }
    return 1;
}

uint8_t obexDataConfirmed(ObexTransport *t)
{
    if (!t->txPacket) {
        t->ready = 1;
        return 1;
    }
    uint32_t n = t->txLength - t->txOffset;
    if (n > t->frameSize)
        n = t->frameSize;
    postPiece(t, copyOf(t->txPacket + t->txOffset, n), n);
    t->txOffset += n;
    if (t->txOffset >= t->txLength) {
        // The last piece was posted as a copy, so the packet can go now. Since ready is still 0, a
        // new obexSend is held until that piece is confirmed.
        pfree(t->txPacket);
        t->txPacket = nullptr;
        t->txLength = t->txOffset = 0;
    }
    return t->ready;
}

int obexSendErrorResponse(ObexTransport *t, uint8_t code)
{
    uint8_t *p = (uint8_t *)sched_alloc(OBEX_HEAD_SIZE);
    obexPutHead(p, 0, code, OBEX_HEAD_SIZE);
    return obexSend(t, p, OBEX_HEAD_SIZE);
}

int obexSendConnectResponse(ObexTransport *t, uint8_t code, const char *description)
{
    uint32_t textBytes = 0;
    // textBytes includes the terminator: the 14 characters of "INVALID length" give 30 bytes, a
    // 33-byte header and a 40-byte packet.
    uint8_t *text = description ? obexAsciiToUcs2Be(description, btStrLength(description), &textBytes) : nullptr;
    uint32_t size = OBEX_CONNECT_HEAD_SIZE + (text ? obexSizeHeader(textBytes) : 0);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, code, (uint16_t)size);
    pos = obexPutConnectFields(p, pos, t->maxRxPacket);
    if (text)
        obexPutBytes(p, pos, OBEX_HDR_DESCRIPTION, text, (uint16_t)textBytes);
    pfree(text);
    return obexSend(t, p, size);
}

int obexSendConnectSuccess(ObexTransport *t, const char *description, const uint8_t *who, uint16_t whoLength,
                           uint32_t connectionId, uint8_t code)
{
    uint32_t textBytes = 0;
    uint8_t *text = description ? obexAsciiToUcs2Be(description, btStrLength(description), &textBytes) : nullptr;
    // Must add up the same parts that are written below. A 16-byte who without a description gives
    // 7 + 5 + 19 = 31.
    uint32_t size = OBEX_CONNECT_HEAD_SIZE + OBEX_SIZE_CONNECTION_ID + obexSizeHeader(whoLength) +
                    (text ? obexSizeHeader(textBytes) : 0);
    uint8_t *p = (uint8_t *)sched_alloc(size);
    uint32_t pos = obexPutHead(p, 0, code, (uint16_t)size);
    pos = obexPutConnectFields(p, pos, t->maxRxPacket);
    // OBEX wants the Connection Id to be the first header of a packet, so it goes before Who and
    // Description.
    pos = obexPutConnectionId(p, pos, connectionId);
    pos = obexPutBytes(p, pos, OBEX_HDR_WHO, who, whoLength);
    if (text)
        obexPutBytes(p, pos, OBEX_HDR_DESCRIPTION, text, (uint16_t)textBytes);
    pfree(text);
    return obexSend(t, p, size);
}

int obexSendConnectionIdPacket(ObexTransport *t, uint8_t code, uint32_t connectionId)
{
    // A 3-byte head and the 5-byte Connection Id header.
    uint8_t *p = (uint8_t *)sched_alloc(8);
    uint32_t pos = obexPutHead(p, 0, code, 8);
    obexPutConnectionId(p, pos, connectionId);
    return obexSend(t, p, 8);
}
