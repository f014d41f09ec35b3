// AVCTP on the AVRCP channel: cutting a frame into packets for the channel's
// MTU, joining received packets into frames, and what a received frame
// becomes upstream. A frame is byte 0 (label << 4 | packet type << 2 | C/R << 1
// | IPID), the PID big-endian, then the AV/C frame: ctype or response code,
// subunit type << 3 | id, opcode, operands.
#pragma once

#include <cstdint>

#include "profiles/avrcp_prim.h"

// AVCTP header (3) and AV/C header (3): the shortest frame looked at.
constexpr uint32_t AVCTP_MIN_FRAME = 6;
// Offsets in a frame.
constexpr uint32_t AVCTP_AVC_AT = 3;
constexpr uint32_t AVCTP_OPCODE_AT = 5;

// Receives one packet (from sched_alloc, passed to the callee).
typedef void (*AvctpEmitFn)(void *user, uint8_t *packet, uint16_t length);

// Emits the frame as one packet when it fits the MTU, else as n =
// ceil(L / (M - 2)) start, continue and end packets of ceil((L + n) / n)
// bytes, the last holding the rest. Returns the number of packets, 0 when the
// frame cannot go (shorter than its header, MTU under 4, over 255 packets).
uint16_t avctpSplitFrame(const uint8_t *frame, uint16_t length, uint16_t mtu, AvctpEmitFn emit, void *user);

// The frame being joined from start, continue and end packets.
struct AvctpPartial {
    uint8_t *buffer;   // null when no frame is being joined
    uint32_t bytes;
    uint8_t packets;
    uint8_t expected;
    uint32_t capacity; // the start packet's length x the expected packets
    uint8_t label;
};

void avctpPartialClear(AvctpPartial *p);

enum : uint8_t {
    AVCTP_JOIN_NONE = 0,   // nothing complete (kept, or dropped)
    AVCTP_JOIN_SINGLE = 1, // the packet itself is the frame
    AVCTP_JOIN_DONE = 2,   // *frame is the joined frame, passed to the caller
};
uint8_t avctpJoinPacket(AvctpPartial *p, const uint8_t *packet, uint16_t length, uint8_t **frame,
                        uint32_t *frameLength);

// The upstream type of a complete frame, 0 when it is dropped.
PrimType avctpClassifyFrame(const uint8_t *frame, uint32_t length);
// The upstream message for the frame (a copy from the opcode on), or null
// when it is dropped.
AvrcpAvcInd *avctpBuildIndication(const uint8_t *frame, uint32_t length, uint8_t connectionId);
