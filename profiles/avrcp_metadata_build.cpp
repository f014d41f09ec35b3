// Metadata PDUs for the application, and long vendor frames cut into
// metadata fragments on their way out.
#include <cstring>

#include "profiles/avrcp_metadata.h"

namespace {

// Builds metadata commands and responses, and cuts long vendor frames into fragments. Most
// builders lay out their parameters in a local buffer and pass them to avrcpBuildMetadataPdu,
// which adds the header and returns a buffer the caller frees; group navigation writes its own
// pass-through frame. Those buffers start at the opcode, whereas avrcpSplitVendorFrame works on a
// whole AVCTP frame, where five bytes come before it. Each piece it emits is a new buffer that
// passes to the emit callback.
constexpr uint16_t PACKET_TYPE_AT = 10; // in the whole AVCTP frame

// Writes big-endian whatever the host order: 0x01020304 becomes 01 02 03 04.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// The local buffer holds the event id and at most four more bytes, so n must not exceed 4.
AvrcpMetadataPdu event(uint8_t id, const uint8_t *rest, uint16_t n)
{
    uint8_t p[5] = {id};
    if (n)
        memcpy(p + 1, rest, n);
    return avrcpBuildMetadataPdu(AVRCP_PDU_REGISTER_NOTIFICATION, p, (uint16_t)(1 + n));
}

AvrcpMetadataPdu event32(uint8_t id, uint32_t v)
{
    uint8_t b[4];
    put32(b, v);
    return event(id, b, 4);
}

// Joins a header and an optional body into one new buffer. headLength must be above 10, because
// the packet type byte is rewritten in place.
uint8_t *piece(const uint8_t *head, const uint8_t *body, uint16_t bodyLength, uint16_t headLength, uint8_t type)
{
    uint8_t *p = (uint8_t *)sched_alloc(headLength + bodyLength);
    memcpy(p, head, headLength);
    if (bodyLength)
        memcpy(p + headLength, body, bodyLength);
    // Only the low two bits change. Offset 10 is the five AVCTP and AV/C bytes plus offset 5
    // within the metadata header.
    p[PACKET_TYPE_AT] = (uint8_t)((p[PACKET_TYPE_AT] & ~3u) | type);
    return p;
}

} // namespace

AvrcpMetadataPdu avrcpBuildMetadataPdu(uint8_t pduId, const uint8_t *params, uint16_t paramLength)
{
    // Null or oversized parameters produce a PDU with none. The limit of 65527 keeps the total,
    // header included, within 16 bits.
    if (!params || paramLength > 0xFFFF - AVRCP_METADATA_HEADER)
        paramLength = 0;
    AvrcpMetadataPdu pdu;
    pdu.length = (uint16_t)(AVRCP_METADATA_HEADER + paramLength);
    pdu.data = (uint8_t *)sched_alloc(pdu.length);
    // Marked single at first; avrcpSplitVendorFrame sets the final packet type when the frame is
    // sent.
    const uint8_t head[] = {AVC_OP_VENDOR_DEPENDENT, 0x00, 0x19, 0x58, pduId, AVCTP_PACKET_SINGLE,
                            (uint8_t)(paramLength >> 8), (uint8_t)paramLength};
    memcpy(pdu.data, head, sizeof head);
    if (paramLength)
        memcpy(pdu.data + AVRCP_METADATA_HEADER, params, paramLength);
    return pdu;
}

AvrcpMetadataPdu avrcpBuildGetElementAttributesCmd(const uint8_t identifier[8], uint8_t count,
                                                   const uint32_t *attributeIds)
{
    // Keeps the count byte in agreement with the list when there is no list.
    if (!attributeIds)
        count = 0;
    // Sized for the largest count, 255. Two attributes use 9 + 8 = 17 bytes, giving a PDU of 25.
    uint8_t p[9 + 4 * 255];
    memcpy(p, identifier, 8);
    p[8] = count;
    for (uint16_t i = 0; i < count; i++)
        put32(p + 9 + 4 * i, attributeIds[i]);
    return avrcpBuildMetadataPdu(AVRCP_PDU_GET_ELEMENT_ATTRIBUTES, p, (uint16_t)(9 + 4 * count));
}

AvrcpMetadataPdu avrcpBuildGetPlayStatusCmd()
{
    return avrcpBuildMetadataPdu(AVRCP_PDU_GET_PLAY_STATUS, nullptr, 0);
}

AvrcpMetadataPdu avrcpBuildRegisterNotificationCmd(uint8_t eventId, uint32_t interval)
{
    uint8_t p[5] = {eventId};
    put32(p + 1, interval);
    return avrcpBuildMetadataPdu(AVRCP_PDU_REGISTER_NOTIFICATION, p, sizeof p);
}

// The id of the PDU being continued is the sole parameter, so the result is 9 bytes long.
AvrcpMetadataPdu avrcpBuildRequestContinuingResponseCmd(uint8_t pduId)
{
    return avrcpBuildMetadataPdu(AVRCP_PDU_REQUEST_CONTINUING_RESPONSE, &pduId, 1);
}

AvrcpMetadataPdu avrcpBuildEventIdRsp(uint8_t eventId)
{
    return event(eventId, nullptr, 0);
}

AvrcpMetadataPdu avrcpBuildPlaybackStatusChangedRsp(uint8_t status)
{
    return event(AVRCP_EVENT_PLAYBACK_STATUS_CHANGED, &status, 1);
}

AvrcpMetadataPdu avrcpBuildTrackChangedRsp(uint32_t value)
{
    return event32(AVRCP_EVENT_TRACK_CHANGED, value);
}

AvrcpMetadataPdu avrcpBuildTrackReachedEndRsp()
{
    return event(AVRCP_EVENT_TRACK_REACHED_END, nullptr, 0);
}

AvrcpMetadataPdu avrcpBuildTrackReachedStartRsp()
{
    return event(AVRCP_EVENT_TRACK_REACHED_START, nullptr, 0);
}

AvrcpMetadataPdu avrcpBuildPlaybackPosChangedRsp(uint32_t position)
{
    return event32(AVRCP_EVENT_PLAYBACK_POS_CHANGED, position);
}

AvrcpMetadataPdu avrcpBuildBattStatusChangedRsp(uint8_t status)
{
    return event(AVRCP_EVENT_BATT_STATUS_CHANGED, &status, 1);
}

AvrcpMetadataPdu avrcpBuildSystemStatusChangedRsp(uint8_t status)
{
    return event(AVRCP_EVENT_SYSTEM_STATUS_CHANGED, &status, 1);
}

// Interleaves the two arrays: attributes 1, 3 with values 2, 1 give the parameters 08 02 01 02 03
// 01. Both arrays must hold count entries.
AvrcpMetadataPdu avrcpBuildPlayerSettingChangedRsp(uint8_t count, const uint8_t *attributes, const uint8_t *values)
{
    if (!attributes || !values)
        count = 0;
    uint8_t p[2 + 2 * 255] = {AVRCP_EVENT_PLAYER_SETTING_CHANGED, count};
    for (uint16_t i = 0; i < count; i++) {
        p[2 + 2 * i] = attributes[i];
        p[3 + 2 * i] = values[i];
    }
    return avrcpBuildMetadataPdu(AVRCP_PDU_REGISTER_NOTIFICATION, p, (uint16_t)(2 + 2 * count));
}

AvrcpMetadataPdu avrcpBuildGroupNavigationCmd(uint16_t vendorUniqueId, uint8_t released)
{
    AvrcpMetadataPdu pdu;
    pdu.length = 8;
    pdu.data = (uint8_t *)sched_alloc(pdu.length);
    // The 0x05 counts the bytes after it: three of company id and two of vendorUniqueId. Any
    // nonzero released sets the release bit.
    const uint8_t f[] = {AVC_OP_PASS_THROUGH,
                         (uint8_t)(released ? AVC_OP_GROUP_NAVIGATION | AVC_OP_RELEASED : AVC_OP_GROUP_NAVIGATION),
                         0x05,
                         0x00,
                         0x19,
                         0x58,
                         (uint8_t)(vendorUniqueId >> 8),
                         (uint8_t)vendorUniqueId};
    memcpy(pdu.data, f, sizeof f);
    return pdu;
}

// For 1200 bytes it emits a start of 515, a continue of 13 + 502 = 515 and an end of 13 + 183 =
// 196, and returns 3.
uint16_t avrcpSplitVendorFrame(const uint8_t *frame, uint16_t length, AvctpEmitFn emit, void *user)
{
    if (!frame || length == 0)
        return 0;
    // Too short to contain the packet type byte, so the frame is copied unchanged.
    if (length <= PACKET_TYPE_AT) {
        uint8_t *p = (uint8_t *)sched_alloc(length);
        memcpy(p, frame, length);
        emit(user, p, length);
        return 1;
    }
    if (length <= AVRCP_FRAGMENT_FRAME) {
        emit(user, piece(frame, nullptr, 0, length, AVCTP_PACKET_SINGLE), length);
        return 1;
    }
    emit(user, piece(frame, nullptr, 0, AVRCP_FRAGMENT_FRAME, AVCTP_PACKET_START), AVRCP_FRAGMENT_FRAME);
    uint16_t pieces = 1;
    uint32_t at = AVRCP_FRAGMENT_FRAME;
    while (at < length) {
        uint32_t rest = length - at;
        // Inclusive, so a remainder of exactly 502 becomes the end fragment: 1017 bytes make two
        // pieces, with no empty one after them.
        bool last = rest <= AVRCP_FRAGMENT_PARAMS;
        uint16_t take = (uint16_t)(last ? rest : AVRCP_FRAGMENT_PARAMS);
        // The 13 header bytes come from the start of the frame each time, and only the body
        // advances.
        emit(user,
             piece(frame, frame + at, take, AVRCP_FRAGMENT_HEADER, last ? AVCTP_PACKET_END : AVCTP_PACKET_CONTINUE),
             (uint16_t)(AVRCP_FRAGMENT_HEADER + take));
        at += take;
        pieces++;
    }
    return pieces;
}
