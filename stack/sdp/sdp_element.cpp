// SDP data-element functions shared by the SDP client, the server and BNEP.
#include "stack/sdp/sdp_element.h"

#include "stack/sdp/sds_server.h"

namespace {

// The last 96 bits of the Bluetooth base UUID, as words for sdpUuidTo128 and as bytes for
// sdpUuidToShort; both tables must agree.
constexpr uint32_t kBaseUuidTail[3] = {0x00001000u, 0x80000080u, 0x5F9B34FBu};
constexpr uint8_t kBaseUuidBytes[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// A record's inner elements under a sequence of sequences: every header
// valid, every nested sequence or alternative a valid run.
int sequenceOfSequencesIsValid(uint32_t n, const uint8_t *p)
{
    uint32_t at = 0;
    while (at < n) {
        // A nonzero size is at least 2, so the loop advances, and it also proves that p[at] and
        // the header bytes lie within n.
        uint32_t size = sdpElementFits(p + at, n - at);
        if (size == 0 || p[at] > SDP_DE_MAX_HEADER)
            return 0;
        if (sdpIsSequenceOrAlternative(p[at])) {
            uint32_t hs = sdpElementHeaderSize(p + at);
            if (!sdpIsValidRun(size - hs, p + at + hs))
                return 0;
        }
        at += size;
    }
    return 1;
}

// The caller has checked that value fits in size. The first inner element picks the check: 35 05
// 35 03 19 01 00 starts with a sequence, so each nested sequence's contents are walked too.
// Otherwise the inner elements are checked as one flat run. An empty sequence passes.
int recordValueIsValid(const uint8_t *value, uint32_t size)
{
    if (value[0] > SDP_DE_MAX_HEADER)
        return 0;
    if (!sdpIsSequenceOrAlternative(value[0]))
        return 1;
    uint32_t hs = sdpElementHeaderSize(value);
    const uint8_t *data = value + hs;
    uint32_t n = size - hs;
    if (n > 0 && (data[0] & SDP_DE_SEQ_MASK) == SDP_DE_SEQUENCE)
        return sequenceOfSequencesIsValid(n, data);
    return sdpIsValidRun(n, data);
}

} // namespace

uint16_t sdpReadBe16(const uint8_t *b)
{
    return (uint16_t)(b[0] << 8 | b[1]);
}

uint32_t sdpReadBe32(const uint8_t *b)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void sdpWriteBe16(uint8_t *b, uint16_t v)
{
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

void sdpWriteBe32(uint8_t *b, uint32_t v)
{
    sdpWriteBe16(b, (uint16_t)(v >> 16));
    sdpWriteBe16(b + 2, (uint16_t)v);
}

uint32_t sdpElementHeaderSize(const uint8_t *e)
{
    switch (e[0] & 7) {
    case 5: return 2;
    case 6: return 3;
    case 7: return 5;
    default: return 1;
    }
}

uint32_t sdpElementSize(const uint8_t *e)
{
    // These sizes include the header byte.
    static const uint8_t fixed[5] = {2, 3, 5, 9, 17};
    uint32_t index = e[0] & 7u;
    if (index < 5)
        return fixed[index];
    if (index == 5)
        return 2u + e[1];
    if (index == 6)
        return 3u + sdpReadBe16(e + 1);
    return 5u + sdpReadBe16(e + 3);
}

// The header length comes from the first byte alone and is checked before sdpElementSize reads the
// length field. For example, 35 03 needs 5 bytes, so with 4 available the result is 0.
uint32_t sdpElementFits(const uint8_t *e, uint32_t avail)
{
    if (avail == 0 || sdpElementHeaderSize(e) > avail)
        return 0;
    uint32_t size = sdpElementSize(e);
    return size <= avail ? size : 0;
}

int sdpIsSequenceOrAlternative(uint8_t header)
{
    uint8_t type = header & SDP_DE_SEQ_MASK;
    return type == SDP_DE_SEQUENCE || type == SDP_DE_ALTERNATIVE;
}

uint32_t sdpIdElementSize(const uint8_t *e)
{
    switch (e[0]) {
    case 0x08: return 1;
    case 0x09:
    case 0x19: return 2;
    case 0x0A:
    case 0x1A: return 4;
    case 0x1C: return 16;
    default:
        sdsMarkServedError(SDS_ERR_INVALID_SYNTAX);
        return 0;
    }
}

// A short UUID becomes the first word and the base fills the rest: 19 11 0B gives 0x0000110B,
// 0x00001000, 0x80000080, 0x5F9B34FB. The element is read without a length check, so the caller
// must know that up to 17 bytes are there.
int sdpUuidTo128(const uint8_t *e, int markError, uint32_t out[4])
{
    switch (e[0]) {
    case 0x1C:
        for (int i = 0; i < 4; i++)
            out[i] = sdpReadBe32(e + 1 + 4 * i);
        return 1;
    case 0x1A:
        out[0] = sdpReadBe32(e + 1);
        break;
    case 0x19:
        out[0] = sdpReadBe16(e + 1);
        break;
    default:
        if (markError)
            sdsMarkServedError(SDS_ERR_INVALID_SYNTAX);
        return 0;
    }
    for (int i = 0; i < 3; i++)
        out[1 + i] = kBaseUuidTail[i];
    return 1;
}

uint16_t sdpUuidToShort(const uint8_t *b, uint16_t length)
{
    switch (length) {
    case 2:
        return sdpReadBe16(b);
    case 4:
        return (b[0] == 0 && b[1] == 0) ? sdpReadBe16(b + 2) : 0;
    case 16:
        // A short form exists only if the top two bytes are 0 and bytes 4 to 15 equal the base;
        // bytes 2 and 3 are then the value.
        if (b[0] != 0 || b[1] != 0)
            return 0;
        for (int i = 0; i < 12; i++)
            if (b[4 + i] != kBaseUuidBytes[i])
                return 0;
        return sdpReadBe16(b + 2);
    default:
        return 0;
    }
}

// Checks one level only and does not descend into nested sequences. Zero bytes count as a valid
// run.
int sdpIsValidRun(uint32_t n, const uint8_t *bytes)
{
    uint32_t at = 0;
    while (at < n) {
        if (bytes[at] > SDP_DE_MAX_HEADER)
            return 0;
        uint32_t size = sdpElementFits(bytes + at, n - at);
        if (size == 0)
            return 0;
        at += size;
    }
    return 1;
}

int sdpIsValidElement(const uint8_t *e, uint32_t avail)
{
    uint32_t size = sdpElementFits(e, avail);
    // The size test comes first, so e[0] is not read when avail is 0.
    if (size == 0 || e[0] > SDP_DE_MAX_HEADER)
        return 0;
    uint32_t hs = sdpElementHeaderSize(e);
    return sdpIsValidRun(size - hs, e + hs);
}

int sdpRequestLengthFits(uint32_t pduLength, uint32_t fixedBytes, const uint8_t *list, uint32_t offset)
{
    // Keeps the subtraction below from wrapping.
    if (fixedBytes < offset)
        return 0;
    uint32_t listAt = fixedBytes - offset;
    if (listAt >= pduLength)
        return 0;
    uint32_t size = sdpElementFits(list, pduLength - listAt);
    if (size == 0)
        return 0;
    uint32_t contAt = fixedBytes + size;   // the length byte: `offset` bytes after the list
    if (contAt >= pduLength)
        return 0;
    // With fixedBytes 7, offset 2 and a 5-byte list, the list starts at 5 and the continuation
    // length byte is at 12, which is list[7]. If it holds 0, pduLength must be 13.
    return pduLength == contAt + 1 + list[size + offset];
}

// For example, 09 00 01 35 03 19 11 01 is an ID of 3 bytes and a value of 5, ending exactly at
// length 8. An ID with no value after it fails, as sdpElementFits gives 0 for zero bytes left; an
// empty record is valid.
int sdsRecordIsValid(uint32_t length, const uint8_t *record)
{
    uint32_t at = 0;
    while (at < length) {
        // The attribute ID: 0x09 and two bytes.
        if (length - at < 3 || record[at] != 0x09)
            return 0;
        at += 3;
        const uint8_t *value = record + at;
        uint32_t size = sdpElementFits(value, length - at);
        if (size == 0 || !recordValueIsValid(value, size))
            return 0;
        at += size;   // at least 2: the walk always advances
    }
    return 1;
}
