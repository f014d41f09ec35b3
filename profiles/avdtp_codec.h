// AVDTP signalling messages as bytes: the header byte, stream-endpoint
// entries, service capabilities, and the cutting of long messages into
// packets and their joining. No state of the manager; the partial-message
// list is handed in.
#pragma once

#include <cstdint>

#include "profiles/av_inst.h"

// Byte 0: label << 4 | packet type << 2 | message type.
enum : uint8_t {
    AVDTP_PKT_SINGLE = 0,
    AVDTP_PKT_START = 1,
    AVDTP_PKT_CONTINUE = 2,
    AVDTP_PKT_END = 3,
};
enum : uint8_t {
    AVDTP_MSG_COMMAND = 0,
    AVDTP_MSG_GENERAL_REJECT = 1,
    AVDTP_MSG_ACCEPT = 2,
    AVDTP_MSG_REJECT = 3,
};
enum : uint8_t {
    AVDTP_DISCOVER = 1,
    AVDTP_GET_CAPABILITIES = 2,
    AVDTP_SET_CONFIGURATION = 3,
    AVDTP_GET_CONFIGURATION = 4,
    AVDTP_RECONFIGURE = 5,
    AVDTP_OPEN = 6,
    AVDTP_START = 7,
    AVDTP_CLOSE = 8,
    AVDTP_SUSPEND = 9,
    AVDTP_ABORT = 10,
    AVDTP_SECURITY_CONTROL = 11,
    AVDTP_SIGNAL_LAST = 11,
};
// Service categories.
enum : uint8_t {
    AVDTP_CAT_MEDIA_TRANSPORT = 1,
    AVDTP_CAT_REPORTING = 2,
    AVDTP_CAT_RECOVERY = 3,
    AVDTP_CAT_CONTENT_PROTECTION = 4,
    AVDTP_CAT_HEADER_COMPRESSION = 5,
    AVDTP_CAT_MULTIPLEXING = 6,
    AVDTP_CAT_MEDIA_CODEC = 7,
};
constexpr uint16_t AV_CAPABILITY_ANY = 0xFFFF;
// A joined message carries a 16-bit length upwards.
constexpr uint32_t AVDTP_JOINED_MAX = 65535;

inline uint8_t avdtpHeader(uint8_t label, uint8_t packetType, uint8_t messageType)
{
    return (uint8_t)((label & 0x0F) << 4 | (packetType & 3) << 2 | (messageType & 3));
}
inline uint8_t avdtpPacketType(uint8_t byte0) { return (uint8_t)((byte0 >> 2) & 3); }
inline uint8_t avdtpMessageType(uint8_t byte0) { return (uint8_t)(byte0 & 3); }
inline uint8_t avdtpLabel(uint8_t byte0) { return (uint8_t)(byte0 >> 4); }
// Signals whose reject carries a category or SEID byte before the error.
inline bool avdtpRejectHasExtra(uint8_t signal)
{
    return signal == AVDTP_SET_CONFIGURATION || signal == AVDTP_RECONFIGURE || signal == AVDTP_START ||
           signal == AVDTP_SUSPEND;
}

// Air form {SEID << 2 | in use << 1, media type << 4 | SEP type << 3} of
// `count` entries into 2 * count bytes of `out`, and back.
void avdtpSepToAir(const AvSepEntry *entries, uint8_t count, uint8_t *out);
void avdtpSepFromAir(const uint8_t *air, uint8_t count, AvSepEntry *out);

// With category AV_CAPABILITY_ANY: the entry after the one at *offset, when
// it starts inside the capabilities (*offset moved to it); otherwise the
// first entry from *offset on with that category (*offset moved past it).
// Only an entry that lies wholly inside the capabilities is returned; null
// when there is none.
const uint8_t *avFindServiceCapability(uint16_t category, const uint8_t *capabilities, uint16_t length,
                                       uint16_t *offset);
// 0 when the entry {category, length, ...} is acceptable, else its error.
uint8_t avCheckServiceCapability(const uint8_t *entry);

// Cuts a message into the packets that fit `mtu`; `emit` gets each packet
// (sched_alloc'd, passing to it) in order. A message that fits leaves as it
// is: the block itself is handed on.
typedef void (*AvdtpPacketFn)(void *ctx, uint8_t *packet, uint16_t length);
void avdtpFragment(uint8_t *message, uint16_t length, uint16_t mtu, AvdtpPacketFn emit, void *ctx);
// Number of packets a start packet announces for a message of `length`.
inline uint8_t avdtpPacketCount(uint16_t length, uint16_t mtu)
{
    return (uint8_t)(length / (mtu - 1) + 1);
}

// One received packet of the channel (the packet passes to the list). The
// joined message when it completes a message (the caller frees it; a single
// packet comes back as it is), else null: kept for later, or dropped.
uint8_t *avdtpJoin(AvPartialMessage **list, uint16_t cid, uint8_t *packet, uint16_t length, uint16_t *joinedLength);
// Drops the channel's unfinished message, if any.
void avdtpDropPartial(AvPartialMessage **list, uint16_t cid);
void avdtpDropAllPartials(AvPartialMessage **list);
