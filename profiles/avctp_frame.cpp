// AVCTP packets and frames of the AVRCP channel.
#include "profiles/avctp_frame.h"

#include <cstring>

#include "core/dovra_log.h"

namespace {

// Cuts AVCTP frames into packets that fit the MTU, joins received packets into frames and turns a
// complete frame into an indication. AvctpPartial holds the one frame being joined between calls
// of avctpJoinPacket. avctpBuildIndication takes a complete frame and lets avctpClassifyFrame pick
// the message type. Byte 0 carries the label in its upper four bits and the packet type in bits 2
// and 3.
constexpr uint8_t TYPE_SHIFT = 2;
constexpr uint8_t TYPE_MASK = 0x0C;
// Byte 0, packet count and PID.
constexpr uint16_t START_HEADER = 4;
// A continue or end packet carries more than its byte 0.
constexpr uint16_t FOLLOW_MIN = 2;
// Three company bytes follow the opcode; group navigation has two more bytes before them, hence 5.
constexpr uint32_t VENDOR_MIN_FRAME = AVCTP_MIN_FRAME + 3;
constexpr uint32_t GROUP_NAVIGATION_MIN_FRAME = AVCTP_MIN_FRAME + 5;

uint8_t *copyOf(const uint8_t *p, uint32_t n)
{
    uint8_t *c = (uint8_t *)sched_alloc(n ? n : 1);
    if (n)
        memcpy(c, p, n);
    return c;
}

uint8_t labelOf(uint8_t byte0)
{
    return byte0 >> 4;
}

struct ClassRow {
    uint8_t opcode;
    PrimType command;
    PrimType response;
};
// VENDOR DEPENDENT and PASS THROUGH are split further by their operands.
constexpr ClassRow kClassRows[] = {
    {AVC_OP_UNIT_INFO, AVRCP_UNIT_INFO_IND, AVRCP_UNIT_INFO_CFM},
    {AVC_OP_SUBUNIT_INFO, AVRCP_SUBUNIT_INFO_IND, AVRCP_SUBUNIT_INFO_CFM},
};

bool isBtSigCompany(const uint8_t *p)
{
    return p[0] == 0x00 && p[1] == 0x19 && p[2] == 0x58;
}

} // namespace

// Hands each packet to emit as a block of its own, not freed here, and returns how many were sent.
// 0 means none: the frame lacks its PID, the MTU cannot hold a start header, or the count would
// not fit its byte.
uint16_t avctpSplitFrame(const uint8_t *frame, uint16_t length, uint16_t mtu, AvctpEmitFn emit, void *user)
{
    if (!frame || length < 3)
        return 0;
    if (length <= mtu) {
        uint8_t *p = copyOf(frame, length);
        p[0] &= (uint8_t)~TYPE_MASK;
        emit(user, p, length);
        return 1;
    }
    if (mtu < START_HEADER)
        return 0;
    // Splitting adds n bytes in all: the count in the start packet and a byte 0 in each of the
    // others. For 100 bytes at MTU 48, n is 3 and size 35; the packets are 35, 35 and 33 bytes,
    // together 103.
    uint32_t n = (length + (mtu - 2u) - 1) / (mtu - 2u);
    if (n > 255)
        return 0;
    uint32_t size = (length + n + n - 1) / n;
    uint8_t byte0 = (uint8_t)(frame[0] & ~TYPE_MASK);
    uint32_t at = 1;
    uint8_t *p = (uint8_t *)sched_alloc(size);
    p[0] = (uint8_t)(byte0 | AVCTP_PACKET_START << TYPE_SHIFT);
    p[1] = (uint8_t)n;
    memcpy(p + 2, frame + at, size - 2);
    at += size - 2;
    emit(user, p, (uint16_t)size);
    uint16_t sent = 1;
    while (at < length) {
        uint32_t rest = length - at;
        bool last = rest <= size - 1 || sent + 1u == n;
        uint32_t take = last ? rest : size - 1;
        p = (uint8_t *)sched_alloc(take + 1);
        p[0] = (uint8_t)(byte0 | (last ? AVCTP_PACKET_END : AVCTP_PACKET_CONTINUE) << TYPE_SHIFT);
        memcpy(p + 1, frame + at, take);
        at += take;
        emit(user, p, (uint16_t)(take + 1));
        sent++;
    }
    return sent;
}

void avctpPartialClear(AvctpPartial *p)
{
    pfree(p->buffer);
    *p = AvctpPartial{};
}

// AVCTP_JOIN_SINGLE points frame into packet itself, while AVCTP_JOIN_DONE hands over a heap
// buffer that the caller owns. A later packet with the wrong label, position or size drops the
// partial frame.
uint8_t avctpJoinPacket(AvctpPartial *p, const uint8_t *packet, uint16_t length, uint8_t **frame,
                        uint32_t *frameLength)
{
    if (!packet || length == 0)
        return AVCTP_JOIN_NONE;
    uint8_t type = (packet[0] & TYPE_MASK) >> TYPE_SHIFT;
    if (type == AVCTP_PACKET_SINGLE) {
        *frame = const_cast<uint8_t *>(packet);
        *frameLength = length;
        return AVCTP_JOIN_SINGLE;
    }
    if (type == AVCTP_PACKET_START) {
        avctpPartialClear(p);
        // The start packet's own bytes must fit the capacity it sets.
        if (length < START_HEADER || packet[1] < 2) {
            DLOGD("%s: start packet of %u bytes dropped\n", "avctpJoinPacket", length);
            return AVCTP_JOIN_NONE;
        }
        p->expected = packet[1];
        // Assumes that no later packet is longer than the start: 3 packets beginning with 35 bytes
        // get 105.
        p->capacity = (uint32_t)length * p->expected;
        p->label = labelOf(packet[0]);
        p->packets = 1;
        p->buffer = (uint8_t *)sched_alloc(p->capacity);
        // The packet count is left out, which gives the joined frame the layout of a single
        // packet: byte 0, PID, payload.
        p->buffer[0] = packet[0];
        memcpy(p->buffer + 1, packet + 2, length - 2u);
        p->bytes = length - 1u;
        return AVCTP_JOIN_NONE;
    }
    bool fits = p->buffer && length >= FOLLOW_MIN && labelOf(packet[0]) == p->label;
    uint32_t packets = p->packets + 1u;
    if (type == AVCTP_PACKET_CONTINUE && fits && packets < p->expected && p->bytes + length < p->capacity) {
        memcpy(p->buffer + p->bytes, packet + 1, length - 1u);
        p->bytes += length - 1u;
        p->packets = (uint8_t)packets;
        return AVCTP_JOIN_NONE;
    }
    if (type == AVCTP_PACKET_END && fits && packets == p->expected && p->bytes + length <= p->capacity) {
        memcpy(p->buffer + p->bytes, packet + 1, length - 1u);
        *frameLength = p->bytes + length - 1u;
        *frame = p->buffer;
        // Detached first, or the clear would free the frame just handed out.
        p->buffer = nullptr;
        avctpPartialClear(p);
        return AVCTP_JOIN_DONE;
    }
    avctpPartialClear(p);
    return AVCTP_JOIN_NONE;
}

// Returns 0 for a frame that is too short or has an unknown opcode. The upper limit keeps the part
// from the opcode on within the indication's 16-bit length.
PrimType avctpClassifyFrame(const uint8_t *frame, uint32_t length)
{
    if (!frame || length < AVCTP_MIN_FRAME || length - AVCTP_OPCODE_AT > 0xFFFF)
        return 0;
    bool response = frame[0] & AVCTP_CR_RESPONSE;
    uint8_t opcode = frame[AVCTP_OPCODE_AT];
    for (const ClassRow &r : kClassRows)
        if (r.opcode == opcode)
            return response ? r.response : r.command;
    if (opcode == AVC_OP_VENDOR_DEPENDENT) {
        if (length < VENDOR_MIN_FRAME)
            return 0;
        if (isBtSigCompany(frame + AVCTP_OPCODE_AT + 1))
            return response ? AVRCP_METADATA_CFM : AVRCP_METADATA_IND;
        return response ? AVRCP_VENDOR_DEPEND_CFM : AVRCP_VENDOR_DEPEND_COMMAND_IND;
    }
    if (opcode == AVC_OP_PASS_THROUGH) {
        // The operand-length byte (frame byte 7) is not looked at.
        if (length >= GROUP_NAVIGATION_MIN_FRAME && frame[AVCTP_OPCODE_AT + 1] == AVC_OP_GROUP_NAVIGATION &&
            isBtSigCompany(frame + AVCTP_OPCODE_AT + 3))
            return response ? AVRCP_GROUP_NAVIGATION_CFM : AVRCP_GROUP_NAVIGATION_IND;
        return response ? AVRCP_PASS_THROUGH_CFM : AVRCP_PASS_THROUGH_IND;
    }
    return 0;
}

// Copies the frame from the opcode on, so the caller keeps its own buffer. A subunit byte of 0x48
// gives type 9 and id 0.
AvrcpAvcInd *avctpBuildIndication(const uint8_t *frame, uint32_t length, uint8_t connectionId)
{
    PrimType type = avctpClassifyFrame(frame, length);
    if (!type)
        return nullptr;
    AvrcpAvcInd *m = (AvrcpAvcInd *)sched_zalloc(sizeof(AvrcpAvcInd));
    m->type = type;
    m->label = labelOf(frame[0]);
    m->ipid = frame[0] & AVCTP_IPID;
    m->pid = (uint16_t)(frame[1] << 8 | frame[2]);
    m->ctype = frame[AVCTP_AVC_AT] & 0x0F;
    m->subunitType = frame[AVCTP_AVC_AT + 1] >> 3;
    m->subunitId = frame[AVCTP_AVC_AT + 1] & 7;
    m->length = (uint16_t)(length - AVCTP_OPCODE_AT);
    m->frame = copyOf(frame + AVCTP_OPCODE_AT, m->length);
    m->connectionId = connectionId;
    return m;
}
