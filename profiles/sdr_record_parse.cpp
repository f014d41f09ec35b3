// Data-element walks over raw service records.
#include "profiles/sdr_record_parse.h"

#include <cstring>

// Big-endian like the records themselves, so cmnSdrHasServiceClassUuid can compare it directly
// with bytes 4-15 of a 128-bit UUID to learn whether a short form of that UUID exists.
const uint8_t cmnSdrBaseUuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

namespace {

// The values keep their place in the header byte, so header & 0xF8 compares without a shift: 0x35
// & 0xF8 is 0x30, a sequence, and the low three bits (5) are the size index.
enum : uint8_t {
    TYPE_NIL = 0x00,
    TYPE_UINT = 0x08,
    TYPE_INT = 0x10,
    TYPE_UUID = 0x18,
    TYPE_TEXT = 0x20,
    TYPE_BOOL = 0x28,
    TYPE_SEQ = 0x30,
    TYPE_ALT = 0x38,
    TYPE_URL = 0x40,
};

constexpr uint16_t ATTR_SERVICE_CLASS_ID_LIST = 0x0001;
constexpr uint16_t ATTR_PROTOCOL_DESCRIPTOR_LIST = 0x0004;
constexpr uint16_t ATTR_ADDITIONAL_PROTOCOL_LISTS = 0x000D;
constexpr uint16_t ATTR_SERVICE_NAME = 0x0100;
constexpr uint16_t UUID_RFCOMM = 0x0003;

// The caller has checked that n bytes are there. n is at most 4 here, as more would push the
// leading bytes out of the 32-bit result.
uint32_t readBe(const uint8_t *p, uint8_t n)
{
    uint32_t v = 0;
    for (uint8_t i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// Only the three headers with a length field count. Alternatives (0x38 and up) are not stepped
// into; the walks pass them as one element.
bool isSequenceHeader(uint8_t h)
{
    return h == 0x35 || h == 0x36 || h == 0x37;
}

// Size of a sequence header's length field, 0 when the byte is none.
uint8_t sequenceLengthSize(uint8_t h)
{
    return h == 0x35 ? 1 : h == 0x36 ? 2 : h == 0x37 ? 4 : 0;
}

// 16-bit value of a UUID element's value: the UUID16 itself, else the third
// and fourth bytes (low half of a UUID32, short form of a base-UUID UUID128).
uint16_t uuidShort(const uint8_t *value, uint32_t length)
{
    // The length must be 2, 4 or 16, which cmnSdrReadElementLength ensures for UUID elements.
    // Example: the four bytes 00 00 11 01 give 0x1101, read from value + 2.
    return length == 2 ? (uint16_t)readBe(value, 2) : (uint16_t)readBe(value + 2, 2);
}

// Walks the elements between [from, end) of the record, stepping into
// sequences (header only) and passing other elements whole. fn gets each
// non-sequence element and returns true to stop the walk.
template <typename Fn> bool walkElements(const CmnSdrRecord *rec, uint32_t from, uint32_t end, Fn fn)
{
    // The caller guarantees a record with data and an end no larger than its length; the direct
    // reads of rec->data[pos] and the cast of pos to 16 bits rest on that.
    uint32_t pos = from;
    while (pos < end) {
        uint8_t type;
        uint32_t len;
        uint8_t hdr;
        // A sequence is let through even when its announced length overruns the record, since only
        // its header is used. The parse outputs stay unset then, and the branch below does not
        // touch them.
        if (!cmnSdrParseElement(rec, (uint16_t)pos, &type, &len, &hdr) && !isSequenceHeader(rec->data[pos]))
            return false;
        if (isSequenceHeader(rec->data[pos])) {
            uint8_t n = sequenceLengthSize(rec->data[pos]);
            if (pos + 1 + n > end)
                return false;
            // The sequence's own end is not remembered, so nesting is flattened and the walk is
            // bounded by end alone. Example: for 35 03 19 11 01, pos goes from 0 to 2, fn gets the
            // UUID at 2, and pos ends at 5.
            pos += 1 + n;
            continue;
        }
        // 64 bits: a 32-bit length field must not wrap the sum back inside.
        if ((uint64_t)pos + hdr + len > end)
            return false;
        if (fn(type, rec->data + pos + hdr, len, (uint16_t)pos))
            return true;
        // hdr is at least 1, so the walk advances even over an element without a value, such as
        // nil.
        pos += hdr + len;
    }
    return false;
}

// Walks the value of attribute `id` as above.
template <typename Fn> bool walkAttribute(const CmnSdrRecord *rec, uint16_t id, Fn fn)
{
    uint8_t type;
    uint32_t len;
    uint16_t off;
    // A successful find also proves that off + len lies in the record, which walkElements needs. A
    // missing attribute and a walk that fn never stopped both return false.
    if (!cmnSdrFindAttribute(rec, id, &type, &len, &off))
        return false;
    return walkElements(rec, off, off + len, fn);
}

// Takes the first one-byte unsigned integer after an RFCOMM UUID. Example: in 35 0C 35 03 19 01 00
// 35 05 19 00 03 08 05, UUID 0x0100 is passed over, 0x0003 sets the flag and 08 05 gives channel
// 5. The flag survives sequence borders because the walk flattens them.
uint8_t rfcommChannelIn(const CmnSdrRecord *rec, uint16_t id)
{
    bool seenRfcomm = false;
    uint8_t channel = CMN_SDR_NO_CHANNEL;
    walkAttribute(rec, id, [&](uint8_t type, const uint8_t *value, uint32_t len, uint16_t) {
        if (type == TYPE_UUID && uuidShort(value, len) == UUID_RFCOMM) {
            seenRfcomm = true;
        } else if (seenRfcomm && type == TYPE_UINT && len == 1) {
            channel = value[0];
            return true;
        }
        return false;
    });
    return channel;
}

} // namespace

uint8_t cmnSdrElementSize(uint8_t header)
{
    // Indexes 0-4 give the size of the value itself, 5-7 the width of the length field that
    // follows the header: 0x19 has a two-byte value, 0x36 a two-byte length.
    static const uint8_t sizes[8] = {1, 2, 4, 8, 16, 1, 2, 4};
    return sizes[header & 7];
}

int cmnSdrReadElementLength(const CmnSdrRecord *rec, uint8_t typeBits, uint16_t offset, uint32_t *size,
                            uint8_t *lengthFieldSize)
{
    *lengthFieldSize = 0;
    switch (typeBits) {
    // Size index 0 stands for one byte in the table, but nil has no value, so the size is
    // corrected to 0.
    case TYPE_NIL:
        *size = 0;
        return 1;
    case TYPE_UINT:
    case TYPE_INT:
        return 1;
    case TYPE_UUID:
        return *size == 2 || *size == 4 || *size == 16;
    case TYPE_BOOL:
        return *size == 1;
    case TYPE_TEXT:
    case TYPE_SEQ:
    case TYPE_ALT:
    case TYPE_URL: {
        uint32_t n = *size;
        // Here the size on entry is the width of the length field. Widths of 8 and 16 are refused,
        // as the length must fit 32 bits.
        if (n != 1 && n != 2 && n != 4)
            return 0;
        // Only the length field is checked against the record. Whether the value fits too is left
        // to cmnSdrParseElement and cmnSdrFindAttribute.
        if ((uint32_t)offset + n > rec->length)
            return 0;
        *size = readBe(rec->data + offset, (uint8_t)n);
        *lengthFieldSize = (uint8_t)n;
        return 1;
    }
    default:
        return 0;
    }
}

int cmnSdrParseElement(const CmnSdrRecord *rec, uint16_t offset, uint8_t *typeBits, uint32_t *valueLength,
                       uint8_t *headerLength)
{
    if (!rec || !rec->data || offset >= rec->length)
        return 0;
    uint8_t h = rec->data[offset];
    uint32_t size = cmnSdrElementSize(h);
    uint8_t lfs;
    if (!cmnSdrReadElementLength(rec, h & 0xF8, (uint16_t)(offset + 1), &size, &lfs))
        return 0;
    // The sum is taken in 64 bits because an announced length near 0xFFFFFFFF would wrap a 32-bit
    // sum to a small number and pass. The outputs are written only after this check.
    if ((uint64_t)offset + 1 + lfs + size > rec->length)
        return 0;
    *typeBits = h & 0xF8;
    *valueLength = size;
    *headerLength = (uint8_t)(1 + lfs);
    return 1;
}

int cmnSdrFindAttribute(const CmnSdrRecord *rec, uint16_t id, uint8_t *typeBits, uint32_t *valueLength,
                        uint16_t *valueOffset)
{
    if (!rec || !rec->data)
        return 0;
    uint32_t pos = 0;
    while (pos < rec->length) {
        uint8_t h = rec->data[pos];
        // Headers found where an attribute id is expected are stepped into, which covers the
        // list's outer sequence and also lists nested in a list.
        if (isSequenceHeader(h)) {
            pos += 1 + sequenceLengthSize(h);
            continue;
        }
        // Four bytes are needed at least: the id's header, its two bytes and the header of the
        // value, which is read at pos + 3.
        if ((h & 0xF8) != TYPE_UINT || pos + 4 > rec->length)
            return 0;
        uint16_t attrId = (uint16_t)readBe(rec->data + pos + 1, 2);
        uint8_t vh = rec->data[pos + 3];
        uint32_t size = cmnSdrElementSize(vh);
        uint8_t lfs;
        if (!cmnSdrReadElementLength(rec, vh & 0xF8, (uint16_t)(pos + 4), &size, &lfs))
            return 0;
        // Example: in 35 08 09 00 01 35 03 19 11 01 the id header is at pos 2, the value header at
        // 5 and its length byte at 6, so off is 7 and the size 3, ending exactly at 10.
        uint32_t off = pos + 4 + lfs;
        if ((uint64_t)off + size > rec->length)
            return 0;
        if (attrId == id) {
            *typeBits = vh & 0xF8;
            *valueLength = size;
            *valueOffset = (uint16_t)off;
            return 1;
        }
        // The value is skipped whole, sequences included, so that integers inside it are not taken
        // for attribute ids.
        pos = off + size;
    }
    return 0;
}

int cmnSdrGetTextAttribute(char *out, uint16_t max, const CmnSdrRecord *rec, uint16_t id)
{
    out[0] = 0;
    uint8_t type;
    uint32_t len;
    uint16_t off;
    if (!cmnSdrFindAttribute(rec, id, &type, &len, &off) || type != TYPE_TEXT)
        return 0;
    // With max 20, a text of 30 bytes is cut to 20 and the terminator goes to out[20], hence the
    // extra byte the buffer needs.
    uint32_t n = len < max ? len : max;
    memcpy(out, rec->data + off, n);
    out[n] = 0;
    return 1;
}

int cmnSdrGetServiceName(char *out, uint16_t max, const CmnSdrRecord *rec)
{
    return cmnSdrGetTextAttribute(out, max, rec, ATTR_SERVICE_NAME);
}

bool cmnSdrHasServiceClass(const CmnSdrRecord *rec, uint16_t uuid16)
{
    // The walk stops at the first match, wherever it stands in the list; a record without the
    // attribute gives false.
    return walkAttribute(rec, ATTR_SERVICE_CLASS_ID_LIST, [&](uint8_t type, const uint8_t *value, uint32_t len,
                                                              uint16_t) {
        return type == TYPE_UUID && uuidShort(value, len) == uuid16;
    });
}

bool cmnSdrHasServiceClassUuid(const CmnSdrRecord *rec, const uint8_t uuid128[16])
{
    bool match = false;
    walkAttribute(rec, ATTR_SERVICE_CLASS_ID_LIST, [&](uint8_t type, const uint8_t *value, uint32_t len, uint16_t) {
        if (type != TYPE_UUID)
            return false;
        // A 16-byte element is compared whole. Against a short one, uuid128 must end in the base
        // tail: 00 00 11 01 plus the tail matches the element 19 11 01, both sides giving 0x1101.
        if (len == 16)
            match = memcmp(value, uuid128, 16) == 0;
        else
            match = memcmp(uuid128 + 4, cmnSdrBaseUuidTail, 12) == 0 && readBe(uuid128, 4) == uuidShort(value, len);
        // Stops at the first UUID whether it matched or not, so the answer travels in match and
        // not in the walk's return value.
        return true;
    });
    return match;
}

int cmnSdrFindUuid16(const CmnSdrRecord *rec, uint16_t uuid16, uint16_t *offset)
{
    if (!rec || !rec->data)
        return 0;
    return walkElements(rec, 0, rec->length, [&](uint8_t type, const uint8_t *value, uint32_t len, uint16_t at) {
        if (type == TYPE_UUID && uuidShort(value, len) == uuid16) {
            *offset = at;
            return true;
        }
        return false;
    });
}

uint8_t cmnSdrGetRfcommChannel(const CmnSdrRecord *rec)
{
    return rfcommChannelIn(rec, ATTR_PROTOCOL_DESCRIPTOR_LIST);
}

uint8_t cmnSdrGetAdditionalRfcommChannel(const CmnSdrRecord *rec)
{
    // This attribute nests its descriptor lists one level deeper, which the flattening walk
    // handles without extra code.
    return rfcommChannelIn(rec, ATTR_ADDITIONAL_PROTOCOL_LISTS);
}

int cmnSdrReadSequenceHeader(const uint8_t *bytes, uint16_t count, uint32_t *contentLength, uint8_t *headerSize)
{
    if (!bytes || count < 1)
        return 0;
    uint8_t n = sequenceLengthSize(bytes[0]);
    // Only the header must fit in count; the content length is returned unchecked. Example: 36 01
    // 00 gives a content of 256 and a header size of 3.
    if (!n || count < 1 + n)
        return 0;
    *contentLength = readBe(bytes + 1, n);
    *headerSize = (uint8_t)(1 + n);
    return 1;
}

int cmnSdrReadUintElement(const uint8_t *bytes, uint16_t count, uint32_t *value, uint16_t *used, int skipSequences)
{
    if (!bytes)
        return 0;
    uint16_t pos = 0;
    if (skipSequences) {
        uint32_t content = 1;
        uint8_t hs;
        bool any = false;
        // Example: for 35 05 35 03 19 11 01, pos moves to 2 and then 4, the value read is 0x1101
        // and used is 7, the skipped headers included.
        while (pos < count && isSequenceHeader(bytes[pos])) {
            if (!cmnSdrReadSequenceHeader(bytes + pos, (uint16_t)(count - pos), &content, &hs))
                return 0;
            pos = (uint16_t)(pos + hs);
            any = true;
        }
        // content holds the length from the last header stepped over. If that sequence is empty,
        // the next byte lies outside it and must not be read as its element.
        if (any && content == 0)
            return 0;
    }
    if (pos >= count)
        return 0;
    uint8_t n;
    // Unsigned integers, UUIDs and booleans of up to four bytes are accepted. Signed integers and
    // wider values are refused, as is a sequence header when skipSequences is 0.
    switch (bytes[pos]) {
    case 0x09:
    case 0x19:
        n = 2;
        break;
    case 0x0A:
    case 0x1A:
        n = 4;
        break;
    case 0x08:
    case 0x18:
    case 0x28:
        n = 1;
        break;
    default:
        return 0;
    }
    if (pos + 1 + n > count)
        return 0;
    *value = readBe(bytes + pos + 1, n);
    *used = (uint16_t)(pos + 1 + n);
    return 1;
}

int cmnSdrReadTextElement(const uint8_t *bytes, uint16_t count, const uint8_t **value, uint16_t *valueLength,
                          uint16_t *used)
{
    if (!bytes || count < 1)
        return 0;
    uint8_t n;
    // Text (0x25, 0x26) and URL (0x45, 0x46) are read alike; the forms with a four-byte length are
    // refused.
    switch (bytes[0]) {
    case 0x25:
    case 0x45:
        n = 1;
        break;
    case 0x26:
    case 0x46:
        n = 2;
        break;
    default:
        return 0;
    }
    if (count < 1 + n)
        return 0;
    uint32_t len = readBe(bytes + 1, n);
    // len is at most 65535 here, so the sum cannot wrap, and once it is within count the casts
    // below lose nothing. Example: 25 03 41 42 43 gives length 3 and used 5. The value points into
    // bytes and has no terminator.
    if (1u + n + len > count)
        return 0;
    *value = bytes + 1 + n;
    *valueLength = (uint16_t)len;
    *used = (uint16_t)(1 + n + len);
    return 1;
}
