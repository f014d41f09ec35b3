// Decoders of the metadata PDUs and of the group-navigation frame. Every
// count and text length is bounded by the parameter bytes there are: an
// entry that would run past them ends the list.
#include <cstring>

#include "profiles/avrcp_metadata.h"

namespace {

constexpr uint16_t PDU_AT = 4;
constexpr uint16_t LENGTH_AT = 6;

// Reads from the parameters; a read past the end fails and leaves the
// cursor where it was.
struct Reader {
    const uint8_t *p;
    uint16_t n;
    uint16_t at;

    // Each advance of at is checked against this first, so at stays at or below n and the
    // subtraction cannot wrap.
    uint16_t left() const { return (uint16_t)(n - at); }
    bool u8(uint8_t *v)
    {
        if (left() < 1)
            return false;
        *v = p[at++];
        return true;
    }
    // Big-endian read of size bytes, at most 4 for the result to fit: 00 01 2C with size 3 gives
    // 300. On failure v is left untouched, so a field in a zeroed record stays 0.
    bool be(uint32_t *v, uint16_t size)
    {
        if (left() < size)
            return false;
        uint32_t x = 0;
        for (uint16_t i = 0; i < size; i++)
            x = x << 8 | p[at + i];
        at = (uint16_t)(at + size);
        *v = x;
        return true;
    }
    bool u16(uint16_t *v)
    {
        uint32_t x;
        if (!be(&x, 2))
            return false;
        *v = (uint16_t)x;
        return true;
    }
};

template <typename T> T *array(uint16_t count)
{
    // A count of 0 still asks for one element. The zero fill leaves the text pointers of undecoded
    // entries null.
    return (T *)sched_zalloc(sizeof(T) * (count ? count : 1));
}

// count (a byte) then items of `size` bytes each into values.
void countedValues(Reader &r, AvrcpMetadataRecord *rec, uint16_t size)
{
    uint8_t count = 0;
    r.u8(&count);
    rec->values = array<uint32_t>(count);
    uint16_t i = 0;
    while (i < count && r.be(&rec->values[i], size))
        i++;
    // The record keeps the number decoded, not the number announced: with count 3, size 2 and 5
    // bytes left, two values are stored and count is 2.
    rec->count = i;
}

void countedIds(Reader &r, AvrcpMetadataRecord *rec)
{
    uint8_t count = 0;
    r.u8(&count);
    rec->ids = array<uint8_t>(count);
    uint16_t i = 0;
    while (i < count && r.u8(&rec->ids[i]))
        i++;
    rec->count = i;
}

void countedPairs(Reader &r, AvrcpMetadataRecord *rec)
{
    uint8_t count = 0;
    r.u8(&count);
    rec->ids = array<uint8_t>(count);
    rec->settings = array<uint8_t>(count);
    uint16_t i = 0;
    while (i < count && r.left() >= 2) {
        r.u8(&rec->ids[i]);
        r.u8(&rec->settings[i]);
        i++;
    }
    rec->count = i;
}

// count, then entries of id (idSize bytes), u16 character set, length
// (lengthSize bytes) and text.
void countedTexts(Reader &r, AvrcpMetadataRecord *rec, uint16_t idSize, uint16_t lengthSize)
{
    uint8_t count = 0;
    r.u8(&count);
    rec->texts = array<AvrcpAttributeText>(count);
    uint16_t i = 0;
    while (i < count) {
        AvrcpAttributeText &t = rec->texts[i];
        // An entry can fail after its id was read, so the cursor can go back to the entry's start.
        // The half-filled slot stays outside count.
        uint16_t mark = r.at;
        uint32_t length = 0;
        // The tests run in wire order, and the text length is checked before anything is
        // allocated. With sizes 4 and 2, the bytes 00 00 00 01 00 6A 00 02 48 69 give id 1,
        // character set 0x6A, length 2 and the text Hi.
        if (!r.be(&t.id, idSize) || !r.u16(&t.charset) || !r.be(&length, lengthSize) || r.left() < length) {
            r.at = mark;
            break;
        }
        t.length = (uint16_t)length;
        // The text is a terminated copy that outlives the frame and is released by
        // avrcpMetadataRecordFree. If it holds a zero byte, length still gives its true size.
        t.text = (char *)sched_alloc(length + 1u);
        memcpy(t.text, r.p + r.at, length);
        t.text[length] = 0;
        r.at = (uint16_t)(r.at + length);
        i++;
    }
    rec->count = i;
}

void capabilities(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    r.u8(&rec->id);
    // The id has to be read before this because it picks the size: capability 2 lists three-byte
    // company ids such as 00 19 58, and other lists are read as one byte per value.
    if (!command)
        countedValues(r, rec, rec->id == 2 ? 3 : 1);
}

void listAttributes(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (!command)
        countedIds(r, rec);
}

void listValues(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        r.u8(&rec->id);
    else
        countedIds(r, rec);
}

void currentValue(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        countedIds(r, rec);
    else
        countedPairs(r, rec);
}

void setValue(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        countedPairs(r, rec);
}

void attributeText(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        countedIds(r, rec);
    else
        countedTexts(r, rec, 1, 1);
}

void valueText(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command) {
        r.u8(&rec->id);
        countedIds(r, rec);
    } else {
        countedTexts(r, rec, 1, 1);
    }
}

void characterSet(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        countedValues(r, rec, 2);
}

void batteryStatus(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        r.u8(&rec->id);
}

void elementAttributes(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (!command) {
        countedTexts(r, rec, 4, 2);
        return;
    }
    // Without a full 8-byte identifier the place of the count is unknown, so the record keeps a
    // zero identifier and no list.
    if (r.left() < 8)
        return;
    memcpy(rec->identifier, r.p + r.at, 8);
    r.at = (uint16_t)(r.at + 8);
    countedValues(r, rec, 4);
}

void playStatus(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        return;
    r.be(&rec->songLength, 4);
    r.be(&rec->songPosition, 4);
    r.u8(&rec->playStatus);
}

void notification(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command) {
        r.u8(&rec->id);
        r.be(&rec->interval, 4);
        return;
    }
    // The event decoder runs its own Reader from the first parameter, so r is not advanced here.
    avrcpDecodeNotificationEvent(r.p, r.n, &rec->event);
    rec->id = rec->event.eventId;
}

void continuing(Reader &r, AvrcpMetadataRecord *rec, bool command)
{
    if (command)
        r.u8(&rec->id);
}

struct DecodeRow {
    uint8_t pduId;
    void (*decode)(Reader &r, AvrcpMetadataRecord *rec, bool command);
};
// A PDU without a row here yields no record. A decoder serves both directions, and its command
// flag chooses the layout.
constexpr DecodeRow kDecoders[] = {
    {AVRCP_PDU_GET_CAPABILITIES, capabilities},
    {AVRCP_PDU_LIST_SETTING_ATTRIBUTES, listAttributes},
    {AVRCP_PDU_LIST_SETTING_VALUES, listValues},
    {AVRCP_PDU_GET_CURRENT_SETTING_VALUE, currentValue},
    {AVRCP_PDU_SET_SETTING_VALUE, setValue},
    {AVRCP_PDU_GET_SETTING_ATTRIBUTE_TEXT, attributeText},
    {AVRCP_PDU_GET_SETTING_VALUE_TEXT, valueText},
    {AVRCP_PDU_INFORM_CHARACTER_SET, characterSet},
    {AVRCP_PDU_INFORM_BATTERY_STATUS, batteryStatus},
    {AVRCP_PDU_GET_ELEMENT_ATTRIBUTES, elementAttributes},
    {AVRCP_PDU_GET_PLAY_STATUS, playStatus},
    {AVRCP_PDU_REGISTER_NOTIFICATION, notification},
    {AVRCP_PDU_REQUEST_CONTINUING_RESPONSE, continuing},
    {AVRCP_PDU_ABORT_CONTINUING_RESPONSE, continuing},
};

const DecodeRow *decoderOf(uint8_t pduId)
{
    for (const DecodeRow &d : kDecoders)
        if (d.pduId == pduId)
            return &d;
    return nullptr;
}

} // namespace

void avrcpMetadataRecordFree(AvrcpMetadataRecord *r)
{
    if (!r)
        return;
    // count is shared by all the lists, so a record of values or ids has a count but no texts; the
    // check keeps the loop off a null array.
    if (r->texts)
        for (uint16_t i = 0; i < r->count; i++)
            pfree(r->texts[i].text);
    pfree(r->texts);
    pfree(r->values);
    pfree(r->ids);
    pfree(r->settings);
    pfree(r);
}

// out is cleared before any check, so a return of 0 leaves it zeroed. A return of 1 promises just
// the event id: a value cut short stays zero.
int avrcpDecodeNotificationEvent(const uint8_t *params, uint16_t length, AvrcpNotificationEvent *out)
{
    *out = AvrcpNotificationEvent{};
    if (!params || length < 1)
        return 0;
    Reader r{params, length, 0};
    r.u8(&out->eventId);
    switch (out->eventId) {
    case AVRCP_EVENT_PLAYBACK_STATUS_CHANGED:
    case AVRCP_EVENT_BATT_STATUS_CHANGED:
    case AVRCP_EVENT_SYSTEM_STATUS_CHANGED:
        r.u8(&out->value8);
        break;
    case AVRCP_EVENT_TRACK_CHANGED:
    case AVRCP_EVENT_PLAYBACK_POS_CHANGED:
        r.be(&out->value32, 4);
        break;
    case AVRCP_EVENT_PLAYER_SETTING_CHANGED: {
        uint8_t count = 0;
        r.u8(&count);
        uint16_t i = 0;
        while (i < count && i < sizeof out->attributes && r.left() >= 2) {
            r.u8(&out->attributes[i]);
            r.u8(&out->values[i]);
            i++;
        }
        out->count = (uint8_t)i;
        break;
    }
    default:
        break;
    }
    return 1;
}

// The bytes 7C FE 05 00 19 58 00 01 give released 1 and id 1. Only the length and the opcode are
// checked, so the caller has to pick out group-navigation frames beforehand.
int avrcpParseGroupNavigation(const uint8_t *frame, uint16_t length, uint8_t *released, uint16_t *vendorUniqueId)
{
    if (!frame || length < 8 || frame[0] != AVC_OP_PASS_THROUGH)
        return 0;
    *released = (frame[1] & AVC_OP_RELEASED) ? 1 : 0;
    *vendorUniqueId = (uint16_t)(frame[6] << 8 | frame[7]);
    return 1;
}

// pduId and company are filled as far as the frame allows, even when the result is null. Null also
// covers fragments still due and PDUs without a decoder. The caller frees the record with
// avrcpMetadataRecordFree.
AvrcpMetadataRecord *avrcpMetadataDecodeWith(AvrcpMetadataJoin *j, const uint8_t *frame, uint16_t length,
                                             uint8_t code, uint8_t command, uint8_t *pduId, uint32_t *company)
{
    if (pduId)
        *pduId = 0;
    if (company)
        *company = 0;
    if (!frame || length < 4 || frame[0] != AVC_OP_VENDOR_DEPENDENT)
        return nullptr;
    uint32_t id = (uint32_t)frame[1] << 16 | frame[2] << 8 | frame[3];
    if (company)
        *company = id;
    if (id != AVRCP_COMPANY_BT_SIG || length < AVRCP_METADATA_HEADER)
        return nullptr;
    if (pduId)
        *pduId = frame[PDU_AT];
    // A rejection carries an error code instead of the PDU's usual parameters. Leaving here also
    // keeps it away from the join state.
    if (!command && (code & 0x0F) == AVC_RSP_REJECTED)
        return nullptr;
    uint8_t *joined = nullptr;
    uint16_t wholeLength = 0;
    const uint8_t *whole = avrcpMetadataReassemble(j, frame, length, &wholeLength, &joined);
    if (!whole)
        return nullptr;
    const DecodeRow *d = decoderOf(whole[PDU_AT]);
    AvrcpMetadataRecord *rec = nullptr;
    if (d) {
        // The Reader gets the smaller of the announced and the arrived length: 20 announced with
        // 12 there gives 12, and bytes after the announced end are ignored.
        uint16_t announced = (uint16_t)(whole[LENGTH_AT] << 8 | whole[LENGTH_AT + 1]);
        uint16_t arrived = (uint16_t)(wholeLength - AVRCP_METADATA_HEADER);
        Reader r{whole + AVRCP_METADATA_HEADER, announced < arrived ? announced : arrived, 0};
        rec = (AvrcpMetadataRecord *)sched_zalloc(sizeof(AvrcpMetadataRecord));
        rec->pduId = whole[PDU_AT];
        rec->command = command ? 1 : 0;
        d->decode(r, rec, command != 0);
    }
    // The decoders copy what they keep, so the joined buffer can go now. For a single frame joined
    // is null and whole is the caller's own frame.
    pfree(joined);
    return rec;
}

AvrcpMetadataRecord *avrcpMetadataDecode(const uint8_t *frame, uint16_t length, uint8_t code, uint8_t command,
                                         uint8_t *pduId, uint32_t *company)
{
    // Callers of this form share one join state. Streams whose fragments may interleave need a
    // join each, through avrcpMetadataDecodeWith.
    return avrcpMetadataDecodeWith(avrcpMetadataJoinState(), frame, length, code, command, pduId, company);
}
