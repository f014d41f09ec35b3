/*
 * Converts between RFCOMM frames and their fields: received bytes are checked and split by
 * rfcFrameParse, and outgoing frames are put together by rfcFrameBuild from a header, the caller's
 * information chain and a trailing check octet. Both directions share rfcFcs, and both limit it to
 * address and control for UIH frames. Nothing is kept between calls.
 */
#include "stack/rfcomm/rfc_frame.h"

#include <cstring>

namespace {

// Nibble table of the reflected CRC-8 x^8 + x^2 + x + 1.
const uint8_t kFcsNibble[16] = {0, 28, 56, 36, 112, 108, 72, 84, 224, 252, 216, 196, 144, 140, 168, 180};

uint8_t fcsUpdate(uint8_t crc, uint8_t b)
{
    crc ^= b;
    crc = (uint8_t)((crc >> 4) ^ kFcsNibble[crc & 0x0F]);
    crc = (uint8_t)((crc >> 4) ^ kFcsNibble[crc & 0x0F]);
    return crc;
}

int controlKnown(uint8_t c)
{
    return c == RFC_CTRL_UIH || c == RFC_CTRL_UIH_PF || c == RFC_CTRL_DM || c == RFC_CTRL_DM_NO_F ||
           c == RFC_CTRL_SABM || c == RFC_CTRL_UA || c == RFC_CTRL_DISC;
}

int isUih(uint8_t c)
{
    return (c & ~RFC_CTRL_PF) == RFC_CTRL_UIH;
}

} // namespace

// Starts from all ones and returns the complement, so n of 0 yields 0.
uint8_t rfcFcs(const uint8_t *p, uint16_t n)
{
    uint8_t crc = 0xFF;
    for (uint16_t i = 0; i < n; i++)
        crc = fcsUpdate(crc, p[i]);
    return (uint8_t)~crc;
}

uint16_t rfcLengthEncode(uint8_t *out, uint16_t len)
{
    // Bit 0 set marks a one-byte length: 100 becomes 0xC9. 200 needs two bytes, 0x90 then 0x01;
    // 32767 is the largest length that fits.
    if (len < 128) {
        out[0] = (uint8_t)(len << 1 | 1);
        return 1;
    }
    out[0] = (uint8_t)(len << 1);
    out[1] = (uint8_t)(len >> 7);
    return 2;
}

int rfcFrameParse(const uint8_t *p, uint16_t n, int creditFlow, RfcFrame *out)
{
    // Address, control, one length byte and the FCS at the least.
    if (n < 4 || !(p[0] & 0x01) || !controlKnown(p[1]))
        return 0;
    RfcFrame f;
    memset(&f, 0, sizeof f);
    f.dlci = (uint8_t)(p[0] >> 2);
    f.cr = (uint8_t)(p[0] >> 1 & 1);
    f.control = p[1];
    uint16_t len;
    uint16_t hdr;
    if (p[2] & 0x01) {
        len = (uint16_t)(p[2] >> 1);
        hdr = 3;
    } else {
        if (n < 5)
            return 0;
        len = (uint16_t)(p[2] >> 1 | p[3] << 7);
        hdr = 4;
    }
    // Taken before a credit octet lengthens the header, so the check octet covers only address,
    // control and length.
    uint16_t lenBytes = (uint16_t)(hdr - 2);
    if (f.control == RFC_CTRL_UIH_PF && creditFlow) {
        if (hdr >= n)
            return 0;
        f.hasCredits = 1;
        f.credits = p[hdr];
        hdr++;
    }
    // The fields must fill the L2CAP payload exactly; anything else is a
    // damaged or truncated frame.
    if ((uint32_t)hdr + len + 1 != n)
        return 0;
    uint8_t fcs = rfcFcs(p, (uint16_t)(isUih(f.control) ? 2 : 2 + lenBytes));
    if (fcs != p[n - 1])
        return 0;
    f.headerLen = hdr;
    f.infoLen = len;
    *out = f;
    return 1;
}

uint16_t rfcFrameHeader(uint8_t *out, uint8_t dlci, uint8_t cr, uint8_t control, uint16_t infoLen, int credits)
{
    out[0] = (uint8_t)(dlci << 2 | (cr & 1) << 1 | 1);
    out[1] = control;
    uint16_t n = (uint16_t)(2 + rfcLengthEncode(out + 2, infoLen));
    // Zero credits still write an octet; only a negative value omits it.
    if (credits >= 0)
        out[n++] = (uint8_t)credits;
    return n;
}

uint8_t rfcFrameFcs(const uint8_t *header)
{
    if (isUih(header[1]))
        return rfcFcs(header, 2);
    return rfcFcs(header, (uint16_t)((header[2] & 0x01) ? 3 : 4));
}

MsgBlock *rfcFrameBuild(uint8_t dlci, uint8_t cr, uint8_t control, int credits, MsgBlock *info)
{
    uint8_t hdr[RFC_MAX_HEADER];
    // The length is taken before the check octet joins the chain, as it counts information bytes
    // only.
    uint16_t n = rfcFrameHeader(hdr, dlci, cr, control, msgBlockChainLength(info), credits);
    MsgBlock *head = msgBlockNew(n);
    memcpy(head->data, hdr, n);
    MsgBlock *fcs = msgBlockNew(1);
    fcs->data[0] = rfcFrameFcs(hdr);
    msgBlockAppend(&info, fcs);
    return msgBlockSetNext(head, info);
}
