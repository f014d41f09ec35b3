/*
 * Reads and builds the tag-length-value triples inside an OBEX Application Parameters header. The
 * readers share one search, which finds the header in a packet and walks its triples; typed
 * wrappers then decode the big-endian value. For building, obexPutApStart must come first, and its
 * position is passed as header to each later call, which raises the length byte there before
 * writing. A refused triple returns pos unchanged. obexApHeaderSize computes the size the same
 * layout will take.
 */
#include "profiles/obex_app_params.h"

#include "profiles/obex_headers.h"

namespace {

// Size a fixed-size tag must have; 0 for the variable ones.
uint8_t fixedSize(uint8_t tag)
{
    switch (tag) {
    case OBEX_AP_ORDER:
    case OBEX_AP_SEARCH_ATTRIBUTE:
    case OBEX_AP_FORMAT:
    case OBEX_AP_NEW_MISSED_CALLS:
        return 1;
    case OBEX_AP_MAX_LIST_COUNT:
    case OBEX_AP_LIST_START_OFFSET:
    case OBEX_AP_PHONEBOOK_SIZE:
        return 2;
    case OBEX_AP_FILTER:
        return 8;
    default:
        return 0;
    }
}

// Offset and length of the first valid triple with the tag.
int findTriple(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t tag, uint32_t *offset, uint8_t *length)
{
    uint32_t off;
    uint16_t n;
    if (!obexFindValue(kind, pkt, len, OBEX_HDR_APP_PARAMS, &off, &n))
        return 0;
    uint32_t end = off + n;
    // A triple needs at least its tag and length byte. For 04 02 00 0A the tag is 4 and the length
    // 2, so the value starts at off + 2 and the next triple at off + 4.
    while (off + 2 <= end) {
        uint8_t t = pkt[off];
        uint8_t l = pkt[off + 1];
        // A length that runs past the header ends the search, because the start of the next triple
        // can no longer be known.
        if (off + 2 + l > end)
            return 0;
        // A matching tag of the wrong size is skipped like any other triple, so a later valid one
        // can still be found. The readers rely on this check when they read 1, 2 or 8 bytes
        // without testing the length.
        uint8_t want = fixedSize(t);
        if (t == tag && (want == 0 || want == l)) {
            *offset = off + 2;
            *length = l;
            return 1;
        }
        off += 2u + l;
    }
    return 0;
}

int readU8(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t tag, uint8_t *value)
{
    uint32_t off;
    uint8_t l;
    if (!findTriple(kind, pkt, len, tag, &off, &l))
        return 0;
    *value = pkt[off];
    return 1;
}

int readU16(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t tag, uint16_t *value)
{
    uint32_t off;
    uint8_t l;
    if (!findTriple(kind, pkt, len, tag, &off, &l))
        return 0;
    *value = obexGet16(pkt + off);
    return 1;
}

// Adds n to the header's length byte unless that passes 255; 0 then.
int grow(uint8_t *buf, uint32_t header, uint32_t n)
{
    // The total covers the header's own 3 bytes. At 252 a three-byte triple still fits and gives
    // 255; at 253 it is refused, and the length byte stays as it was.
    uint32_t now = buf[header + 2];
    if (now + n > OBEX_AP_HEADER_MAX)
        return 0;
    buf[header + 2] = (uint8_t)(now + n);
    return 1;
}

} // namespace

int obexApSearchValue(uint8_t kind, const uint8_t *pkt, uint32_t len, uint32_t *offset, uint8_t *length)
{
    // The offset counts from the start of pkt, and the length includes a terminating NUL if the
    // sender put one in.
    return findTriple(kind, pkt, len, OBEX_AP_SEARCH_VALUE, offset, length);
}

int obexApMaxListCount(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value)
{
    return readU16(kind, pkt, len, OBEX_AP_MAX_LIST_COUNT, value);
}

int obexApListStartOffset(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value)
{
    return readU16(kind, pkt, len, OBEX_AP_LIST_START_OFFSET, value);
}

int obexApFilter(uint8_t kind, const uint8_t *pkt, uint32_t len, uint64_t *value)
{
    uint32_t off;
    uint8_t l;
    if (!findTriple(kind, pkt, len, OBEX_AP_FILTER, &off, &l))
        return 0;
    // All eight bytes are shifted in, most significant first, so the last byte of the triple
    // becomes bits 0 to 7.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | pkt[off + i];
    *value = v;
    return 1;
}

int obexApPhonebookSize(uint8_t kind, const uint8_t *pkt, uint32_t len, uint16_t *value)
{
    return readU16(kind, pkt, len, OBEX_AP_PHONEBOOK_SIZE, value);
}

int obexApNewMissedCalls(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value)
{
    return readU8(kind, pkt, len, OBEX_AP_NEW_MISSED_CALLS, value);
}

int obexApFormat(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value)
{
    return readU8(kind, pkt, len, OBEX_AP_FORMAT, value);
}

int obexApOrder(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value)
{
    return readU8(kind, pkt, len, OBEX_AP_ORDER, value);
}

int obexApSearchAttribute(uint8_t kind, const uint8_t *pkt, uint32_t len, uint8_t *value)
{
    return readU8(kind, pkt, len, OBEX_AP_SEARCH_ATTRIBUTE, value);
}

uint32_t obexPutApStart(uint8_t *buf, uint32_t pos)
{
    buf[pos] = OBEX_HDR_APP_PARAMS;
    buf[pos + 1] = 0;
    // An empty header already counts its identifier and two length bytes. The high length byte
    // stays 0, as grow changes just the low one.
    buf[pos + 2] = 3;
    return pos + 3;
}

uint32_t obexPutApU8(uint8_t *buf, uint32_t header, uint32_t pos, uint8_t tag, uint8_t value)
{
    if (!grow(buf, header, 3))
        return pos;
    buf[pos] = tag;
    buf[pos + 1] = 1;
    buf[pos + 2] = value;
    return pos + 3;
}

uint32_t obexPutApU16(uint8_t *buf, uint32_t header, uint32_t pos, uint8_t tag, uint16_t value)
{
    if (!grow(buf, header, 4))
        return pos;
    buf[pos] = tag;
    buf[pos + 1] = 2;
    buf[pos + 2] = (uint8_t)(value >> 8);
    buf[pos + 3] = (uint8_t)value;
    return pos + 4;
}

uint32_t obexPutApFilter(uint8_t *buf, uint32_t header, uint32_t pos, uint64_t filter)
{
    if (!grow(buf, header, 10))
        return pos;
    buf[pos] = OBEX_AP_FILTER;
    buf[pos + 1] = 8;
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
    for (int i = 0; i < 8; i++)
        buf[pos + 2 + i] = (uint8_t)(filter >> (56 - 8 * i));
    return pos + 10;
}

uint32_t obexPutApSearchValue(uint8_t *buf, uint32_t header, uint32_t pos, const char *text, uint32_t textLength)
{
    // The triple takes tag, length, text and NUL, hence textLength + 3. The length test comes
    // first so that a refused text does not alter the header. Behind a fresh header the longest
    // text is 249 bytes: 3 + 252 = 255.
    if (textLength + 1 > 0xFF || !grow(buf, header, textLength + 3))
        return pos;
    buf[pos] = OBEX_AP_SEARCH_VALUE;
    buf[pos + 1] = (uint8_t)(textLength + 1);
    for (uint32_t i = 0; i < textLength; i++)
        buf[pos + 2 + i] = (uint8_t)text[i];
    buf[pos + 2 + textLength] = 0;
    return pos + 3 + textLength;
}

uint32_t obexApHeaderSize(uint32_t tags, int hasSearchValue, uint32_t searchLength)
{
    // Starts from the empty header's 3 bytes and adds each triple with its tag and length byte.
    // Order, list count and a three-letter search value give 3 + 3 + 4 + 6 = 16. The sum is not
    // capped at OBEX_AP_HEADER_MAX, whereas the builders stop there.
    uint32_t n = 3;
    if (tags & OBEX_AP_HAS_FILTER)
        n += 10;
    if (tags & OBEX_AP_HAS_FORMAT)
        n += 3;
    if (tags & OBEX_AP_HAS_MAX_LIST_COUNT)
        n += 4;
    if (tags & OBEX_AP_HAS_LIST_START_OFFSET)
        n += 4;
    if (tags & OBEX_AP_HAS_ORDER)
        n += 3;
    if (tags & OBEX_AP_HAS_SEARCH_ATTRIBUTE)
        n += 3;
    if (tags & OBEX_AP_HAS_NEW_MISSED_CALLS)
        n += 3;
    if (tags & OBEX_AP_HAS_PHONEBOOK_SIZE)
        n += 4;
    if (hasSearchValue)
        n += 3 + searchLength;
    return n;
}
