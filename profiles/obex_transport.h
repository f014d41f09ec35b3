// One OBEX connection over an RFCOMM channel of the connection manager:
// received RFCOMM blocks are joined into whole OBEX packets, and packets
// longer than the RFCOMM frame go out in pieces, one CM_DATA_REQ
// outstanding at a time. Runs inside the owning manager's handler.
#pragma once

#include <cstdint>

#include "profiles/obex_defs.h"

constexpr uint16_t OBEX_DEFAULT_FRAME_SIZE = 1012;
constexpr uint16_t OBEX_DEFAULT_MAX_RX_PACKET = 255;

struct ObexTransport {
    uint8_t link;
    uint8_t serverChannel;
    uint8_t ready;          // 1: no CM_DATA_REQ outstanding
    uint8_t headLength;     // bytes of a packet head still short of its length field
    uint8_t head[OBEX_HEAD_SIZE];
    uint16_t rxLength;      // announced length of the packet being joined
    uint16_t rxHave;
    uint8_t *rxPacket;
    uint16_t frameSize;
    uint16_t maxRxPacket;
    uint8_t *txPacket;
    uint32_t txLength;
    uint32_t txOffset;
};

// Start-up values: nothing held, frame 1012, largest packet 255.
void obexTransportInit(ObexTransport *t);
// Frees what is held; link, channel and sizes stay.
void obexTransportReset(ObexTransport *t);

// Joins received bytes (copied; the caller keeps them). 1 with a complete
// packet in *pkt (the caller owns it) and *len; 0 while a packet is
// incomplete or when it was refused with a Bad Request.
int obexReceive(ObexTransport *t, const uint8_t *data, uint32_t n, uint8_t **pkt, uint32_t *len);
// Ownership of pkt passes. 1 when sent or queued; 0 when another packet is
// still going out (pkt is freed).
int obexSend(ObexTransport *t, uint8_t *pkt, uint32_t len);
// On CM_DATA_CFM: sends the next piece; returns ready.
uint8_t obexDataConfirmed(ObexTransport *t);
int obexSendErrorResponse(ObexTransport *t, uint8_t code);
// A CONNECT response with an optional Description (ASCII, sent as UCS-2).
int obexSendConnectResponse(ObexTransport *t, uint8_t code, const char *description);
int obexSendConnectSuccess(ObexTransport *t, const char *description, const uint8_t *who, uint16_t whoLength,
                           uint32_t connectionId, uint8_t code);
int obexSendConnectionIdPacket(ObexTransport *t, uint8_t code, uint32_t connectionId);
