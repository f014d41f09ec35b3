// Reading OBEX packets: the header walk and the named header finders. A
// packet is read only up to the smaller of its announced length and the
// bytes that are there; a header counts only when it lies wholly inside.
#pragma once

#include <cstdint>

#include "profiles/obex_defs.h"

// Offset of the first header with id (or id2 when it is not 0) and its
// whole size in *size; -1 when absent.
int32_t obexFindHeader(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint8_t id2, uint16_t *size);

// The value of a byte-sequence header (0x00 and 0x40 ids): offset of its
// first value byte and its value length. 0 when absent.
int obexFindValue(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint32_t *offset, uint16_t *length);
// Text headers, read only within their header: Name and Description (UCS-2
// bytes without the terminator), Type (ASCII without its NUL) and Who.
int obexFindName(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindDescription(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindType(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindTarget(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindWho(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
// Body or End of Body.
int obexFindBody(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
// The Authenticate headers' value (the tag triples).
int obexFindAuthChallenge(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindAuthResponse(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length);
int obexFindConnectionId(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *id);
// 1 when a Who header holds exactly these bytes.
int obexWhoEquals(uint8_t kind, const uint8_t *pkt, uint32_t len, const uint8_t *who, uint16_t whoLength);
// Code of the packet's Type header; 0 when absent, empty or unknown.
uint8_t obexTypeCode(uint8_t kind, const uint8_t *pkt, uint32_t len);
// Code of a type text of n bytes with or without its NUL.
uint8_t obexTypeCodeOfText(const uint8_t *text, uint32_t n);
// Maximum packet length of a CONNECT or its response; 0 when too short.
uint16_t obexConnectMaxPacket(const uint8_t *pkt, uint32_t len);
// The smaller of the announced and the received length (0 below a head).
uint32_t obexPacketLimit(const uint8_t *pkt, uint32_t len);
