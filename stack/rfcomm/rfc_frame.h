// RFCOMM frames on the multiplexer's L2CAP channel: the address, control and
// length fields, the optional credit byte of credit-based flow, and the FCS.
#pragma once

#include <cstdint>

#include "stack/common/msg_block.h"

// Control bytes as they appear on air, P/F included.
constexpr uint8_t RFC_CTRL_SABM = 0x3F;    // with P
constexpr uint8_t RFC_CTRL_UA = 0x73;      // with F
constexpr uint8_t RFC_CTRL_DM = 0x1F;      // with F
constexpr uint8_t RFC_CTRL_DM_NO_F = 0x0F;
constexpr uint8_t RFC_CTRL_DISC = 0x53;    // with P
constexpr uint8_t RFC_CTRL_UIH = 0xEF;
constexpr uint8_t RFC_CTRL_UIH_PF = 0xFF;  // carries a credit byte under credit-based flow
constexpr uint8_t RFC_CTRL_PF = 0x10;

// Longest header: address, control, two length bytes, credit byte.
constexpr uint16_t RFC_MAX_HEADER = 5;
// Largest length a two-byte length field holds.
constexpr uint16_t RFC_MAX_LENGTH = 0x7FFF;

// A received frame, checked: every field lies inside the bytes given.
struct RfcFrame {
    uint8_t dlci;
    uint8_t cr;          // C/R bit of the address
    uint8_t control;     // as received, P/F included
    uint8_t hasCredits;  // UIH with P/F on a multiplexer with credit-based flow
    uint8_t credits;
    uint16_t headerLen;  // bytes before the information field, credit byte included
    uint16_t infoLen;
};

// TS 07.10 FCS over n bytes: reflected CRC-8 x^8 + x^2 + x + 1, initial
// value 0xFF, complemented.
uint8_t rfcFcs(const uint8_t *p, uint16_t n);

// Writes the EA length field (1 byte below 128, else 2); returns its size.
uint16_t rfcLengthEncode(uint8_t *out, uint16_t len);

// Checks and decodes one whole frame of n bytes. The frame is refused (0)
// when the address lacks EA, the control byte is not one RFCOMM uses, the
// header, credit byte, information field and FCS do not add up to exactly
// n bytes, or the FCS does not match. creditFlow: the multiplexer runs
// credit-based flow, so UIH with P/F carries a credit byte.
int rfcFrameParse(const uint8_t *p, uint16_t n, int creditFlow, RfcFrame *out);

// Writes address, control, length and (credits >= 0) the credit byte for
// a frame of infoLen information bytes; returns the header size.
uint16_t rfcFrameHeader(uint8_t *out, uint8_t dlci, uint8_t cr, uint8_t control, uint16_t infoLen, int credits);

// FCS of a frame whose header was written by rfcFrameHeader: over address
// and control for UIH, over address, control and length for the others.
uint8_t rfcFrameFcs(const uint8_t *header);

// A whole frame as a chain: header block, the information chain (taken
// over, may be null), one FCS byte. credits < 0: no credit byte.
MsgBlock *rfcFrameBuild(uint8_t dlci, uint8_t cr, uint8_t control, int credits, MsgBlock *info);
