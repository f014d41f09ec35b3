/*
 * Finds headers in a received OBEX packet without copying or changing it. The finders rest on
 * obexFindHeader, which bounds the packet, skips its fixed head and steps from header to header;
 * findSpan then turns a hit into the offset and length of its value. Offsets count from the start
 * of the packet, so they stay usable as long as the caller keeps that buffer. Type texts are
 * further mapped to small codes through a table.
 */
#include "profiles/obex_headers.h"

#include "profiles/common_lib.h"
#include "profiles/obex_text.h"

const uint8_t obexPbapTarget[OBEX_TARGET_SIZE] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                                  0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

namespace {

struct TypeEntry {
    const char *text;
    uint8_t code;
};

const TypeEntry kTypes[] = {
    {"text/x-vcard", 1},           {"text/x-vcalendar", 3},     {"text/x-vnote", 5},
    {"text/x-vmessage", 6},        {"x-obex/folder-listing", 7}, {"x-bt/img-capabilities", 8},
    {"x-bt/img-img", 9},           {"x-bt/img-thm", 10},         {"x-bt/img-attachment", 11},
    {"x-bt/img-listing", 12},      {"x-bt/img-properties", 13},  {"x-bt/img-archive", 14},
    {"x-bt/img-status", 15},       {"x-bt/img-monitoring", 16},  {"x-bt/phonebook", 18},
    {"x-bt/vcard-listing", 19},    {"x-bt/vcard", 20},
};

// Reads pkt[0] for kinds other than CONNECT and PLAIN, so the caller must already know that the
// packet is not empty.
uint32_t headersStart(uint8_t kind, const uint8_t *pkt)
{
    switch (kind) {
    case OBEX_KIND_CONNECT:
        return OBEX_CONNECT_HEAD_SIZE;
    case OBEX_KIND_PLAIN:
        return OBEX_HEAD_SIZE;
    default:
        if (pkt[0] == OBEX_CONNECT)
            return OBEX_CONNECT_HEAD_SIZE;
        if (pkt[0] == OBEX_SETPATH)
            return OBEX_SETPATH_HEAD_SIZE;
        return OBEX_HEAD_SIZE;
    }
}

// Whole size of the header at off, or 0 when it does not lie inside limit.
uint32_t headerSize(const uint8_t *pkt, uint32_t off, uint32_t limit)
{
    uint32_t size;
    // The top two bits of the id give the encoding: 0x00 and 0x40 carry a 16-bit length that
    // counts the id and the length field too, 0x80 has one value byte, 0xC0 has four.
    switch (pkt[off] & 0xC0) {
    case 0x00:
    case 0x40:
        if (off + 3 > limit)
            return 0;
        size = obexGet16(pkt + off + 1);
        // A length below 3 cannot cover its own id and length field; a 0 would also keep the walk
        // from moving forward.
        if (size < 3)
            return 0;
        break;
    case 0x80:
        size = 2;
        break;
    default:
        size = 5;
        break;
    }
    return off + size <= limit ? size : 0;
}

int findSpan(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint8_t id2, uint32_t *offset,
             uint16_t *length)
{
    uint16_t size = 0;
    int32_t at = obexFindHeader(kind, pkt, len, id, id2, &size);
    // Ids from 0x80 up have no length field, so subtracting 3 from their size would give a wrong
    // value span. This matters for obexFindValue, whose id comes from the caller.
    if (at < 0 || size < 3 || (pkt[at] & 0xC0) >= 0x80)
        return 0;
    *offset = (uint32_t)at + 3;
    *length = (uint16_t)(size - 3);
    return 1;
}

int findUcs2(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint32_t *offset, uint16_t *length)
{
    if (!findSpan(kind, pkt, len, id, 0, offset, length))
        return 0;
    *length = (uint16_t)obexUcs2Length(pkt + *offset, *length);
    return 1;
}

} // namespace

uint32_t obexPacketLimit(const uint8_t *pkt, uint32_t len)
{
    if (!pkt || len < OBEX_HEAD_SIZE)
        return 0;
    uint32_t announced = obexGet16(pkt + 1);
    // Bytes behind the announced length are ignored, and a packet cut short is read as far as it
    // goes: 40 announced with 25 received gives 25.
    return announced < len ? announced : len;
}

int32_t obexFindHeader(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint8_t id2, uint16_t *size)
{
    uint32_t limit = obexPacketLimit(pkt, len);
    if (limit == 0)
        return -1;
    uint32_t off = headersStart(kind, pkt);
    while (off < limit) {
        uint32_t n = headerSize(pkt, off, limit);
        // After a malformed header the start of the next one is unknown, so the search ends, even
        // if the wanted id might follow.
        if (n == 0)
            return -1;
        if (pkt[off] == id || (id2 != 0 && pkt[off] == id2)) {
            // The cast loses nothing: a header lies inside limit, and limit is at most the 16-bit
            // announced length.
            if (size)
                *size = (uint16_t)n;
            return (int32_t)off;
        }
        off += n;
    }
    return -1;
}

int obexFindValue(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t id, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, id, 0, offset, length);
}

int obexFindName(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findUcs2(kind, pkt, len, OBEX_HDR_NAME, offset, length);
}

int obexFindDescription(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findUcs2(kind, pkt, len, OBEX_HDR_DESCRIPTION, offset, length);
}

int obexFindType(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    if (!findSpan(kind, pkt, len, OBEX_HDR_TYPE, 0, offset, length))
        return 0;
    uint16_t n = 0;
    // Stops at the first NUL; a text without one keeps the full value length, so the scan stays
    // inside the header.
    while (n < *length && pkt[*offset + n] != 0)
        n++;
    *length = n;
    return 1;
}

int obexFindTarget(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, OBEX_HDR_TARGET, 0, offset, length);
}

int obexFindWho(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, OBEX_HDR_WHO, 0, offset, length);
}

int obexFindBody(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, OBEX_HDR_BODY, OBEX_HDR_END_OF_BODY, offset, length);
}

int obexFindAuthChallenge(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, OBEX_HDR_AUTH_CHALLENGE, 0, offset, length);
}

int obexFindAuthResponse(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint16_t *length)
{
    return findSpan(kind, pkt, len, OBEX_HDR_AUTH_RESPONSE, 0, offset, length);
}

int obexFindConnectionId(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *id)
{
    uint16_t size = 0;
    int32_t at = obexFindHeader(kind, pkt, len, OBEX_HDR_CONNECTION_ID, 0, &size);
    if (at < 0)
        return 0;
    // The id's encoding fixes the size at 5, so the four value bytes are known to be there. With a
    // null id the call just tests for presence.
    if (id)
        *id = obexGet32(pkt + at + 1);
    return 1;
}

int obexWhoEquals(uint8_t kind, const uint8_t *pkt, uint32_t len, const uint8_t *who, uint16_t whoLength)
{
    uint32_t off;
    uint16_t n;
    // Lengths must match first, so a longer Who that merely starts with the wanted bytes is not
    // equal.
    if (!obexFindWho(kind, pkt, len, &off, &n) || n != whoLength)
        return 0;
    return btMemCompare(pkt + off, who, n) == 0;
}

uint8_t obexTypeCodeOfText(const uint8_t *text, uint32_t n)
{
    // One trailing NUL is dropped, so "x-bt/vcard" matches with 10 or 11 bytes.
    if (n > 0 && text[n - 1] == 0)
        n--;
    if (n == 0)
        return 0;
    for (const TypeEntry &t : kTypes) {
        // The length test keeps "x-bt/vcard" from matching the start of "x-bt/vcard-listing", so
        // the order of the table does not matter.
        if (btStrLength(t.text) == n && obexAsciiCaseCompare(text, (const uint8_t *)t.text, n) == 0)
            return t.code;
    }
    return 0;
}

uint8_t obexTypeCode(uint8_t kind, const uint8_t *pkt, uint32_t len)
{
    uint32_t off;
    uint16_t n;
    // Takes the raw span rather than obexFindType, so a text with further bytes after an inner NUL
    // is unknown instead of being cut to a known type.
    if (!findSpan(kind, pkt, len, OBEX_HDR_TYPE, 0, &off, &n))
        return 0;
    return obexTypeCodeOfText(pkt + off, n);
}

uint16_t obexConnectMaxPacket(const uint8_t *pkt, uint32_t len)
{
    if (obexPacketLimit(pkt, len) < OBEX_CONNECT_HEAD_SIZE)
        return 0;
    // The field follows the opcode, the two length bytes, the version and the flags.
    return obexGet16(pkt + 5);
}
