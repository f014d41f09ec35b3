/*
 * Converts multiplexer commands between their bytes on air and plain structures, keeping no state.
 * On receipt, rfcMccParse splits off type, length and value, and a decoder chosen by type then
 * reads the value. The decoded value still points into the received frame, which must stay alive
 * until decoding is done. For sending, each encoder writes the type and length through one helper,
 * appends the value and returns the total size. The caller supplies a large enough buffer, as the
 * encoders do not check its size.
 */
#include "stack/rfcomm/rfc_mux_cmd.h"

#include <cstring>

#include "stack/common/le_bytes.h"
#include "stack/rfcomm/rfc_frame.h"

namespace {

// MSC, RPN and RLS name their DLC as DLCI << 2 | C/R 1 | EA 1; PN carries
// the plain DLCI.
uint8_t dlciByte(uint8_t dlci)
{
    // DLCI 10 becomes 40 | 3 = 0x2B, and shifting right by 2 gives 10 again.
    return (uint8_t)(dlci << 2 | 0x03);
}

// Returns the offset of the value: 2 for lengths below 128, else 3. A PN command starts with 0x20
// << 2 | 2 | 1 = 0x83, its response with 0x81.
uint16_t header(uint8_t *out, uint8_t type, uint8_t cr, uint16_t len)
{
    out[0] = (uint8_t)(type << 2 | (cr & 1) << 1 | 1);
    return (uint16_t)(1 + rfcLengthEncode(out + 1, len));
}

// Wire bit of each primitive flag, in the order RTC, RTR, IC, DV, FC.
const uint8_t kModemWire[5] = {0x04, 0x08, 0x40, 0x80, 0x02};

} // namespace

int rfcMccParse(const uint8_t *info, uint16_t n, RfcMcc *out)
{
    if (n < 2)
        return 0;
    uint16_t len;
    uint16_t at;
    if (info[1] & 0x01) {
        len = (uint16_t)(info[1] >> 1);
        at = 2;
    } else {
        if (n < 3)
            return 0;
        // The first byte holds the low 7 bits. Bytes 0x90 0x01 give 72 | 128 = 200.
        len = (uint16_t)(info[1] >> 1 | info[2] << 7);
        at = 3;
    }
    // Keeps the value inside the field, so decoders need only check len. Bytes after the value are
    // ignored.
    if ((uint32_t)at + len > n)
        return 0;
    out->typeByte = info[0];
    out->type = (uint8_t)(info[0] >> 2);
    out->cr = (uint8_t)(info[0] >> 1 & 1);
    out->len = len;
    out->value = info + at;
    return 1;
}

// Meaningful only for the four commands whose value starts with a DLCI. For others, such as Test,
// it would read plain data.
int rfcMccDlci(const RfcMcc *m)
{
    if (m->len == 0)
        return -1;
    if (m->type == RFC_MCC_PN)
        return m->value[0] & 0x3F;
    return m->value[0] >> 2;
}

int rfcPnDecode(const RfcMcc *m, RfcPn *out)
{
    // A longer value is accepted and its extra bytes ignored. Bytes 3 and 6, T1 and N2, are
    // skipped.
    if (m->len < RFC_PN_LEN)
        return 0;
    const uint8_t *v = m->value;
    out->dlci = (uint8_t)(v[0] & 0x3F);
    out->cl = (uint8_t)(v[1] & 0xF0);
    out->priority = (uint8_t)(v[2] & 0x3F);
    out->maxFrame = get16(v + 4);
    out->credits = (uint8_t)(v[7] & 0x07);
    return 1;
}

int rfcMscDecode(const RfcMcc *m, RfcMsc *out)
{
    if (m->len < 2)
        return 0;
    out->dlci = (uint8_t)(m->value[0] >> 2);
    out->signals = rfcModemFromWire(m->value[1]);
    // The third byte is optional. Its lowest bit is the EA bit, which the shift removes.
    out->hasBreak = m->len >= 3 ? 1 : 0;
    out->breakValue = out->hasBreak ? (uint8_t)(m->value[2] >> 1) : 0;
    return 1;
}

int rfcRpnDecode(const RfcMcc *m, RfcRpn *out)
{
    // Cleared first, so a query leaves all port settings zero.
    memset(out, 0, sizeof *out);
    if (m->len < 1)
        return 0;
    out->dlci = (uint8_t)(m->value[0] >> 2);
    if (m->len == 1) {
        out->query = 1;
        return 1;
    }
    // Lengths 2 to 7 are neither a query nor a full set of settings.
    if (m->len < RFC_RPN_LEN)
        return 0;
    const uint8_t *v = m->value;
    RfcPortSettings &p = out->port;
    p.baud = v[1];
    // The packed byte 0x0B gives data bits 3, stop bits 0, parity 1 and parity type 0.
    p.dataBits = (uint8_t)(v[2] & 0x03);
    p.stopBits = (uint8_t)(v[2] >> 2 & 0x01);
    p.parity = (uint8_t)(v[2] >> 3 & 0x01);
    p.parityType = (uint8_t)(v[2] >> 4 & 0x03);
    p.flowControl = (uint8_t)(v[3] & 0x3F);
    p.xon = v[4];
    p.xoff = v[5];
    p.mask = get16(v + 6);
    return 1;
}

int rfcRlsDecode(const RfcMcc *m, RfcRls *out)
{
    if (m->len < 2)
        return 0;
    out->dlci = (uint8_t)(m->value[0] >> 2);
    out->status = (uint8_t)(m->value[1] & 0x0F);
    return 1;
}

uint16_t rfcPnEncode(uint8_t *out, uint8_t cr, const RfcPn *pn)
{
    uint16_t n = header(out, RFC_MCC_PN, cr, RFC_PN_LEN);
    uint8_t *v = out + n;
    v[0] = (uint8_t)(pn->dlci & 0x3F);
    v[1] = pn->cl;
    v[2] = (uint8_t)(pn->priority & 0x3F);
    v[3] = 0; // T1
    put16(v + 4, pn->maxFrame);
    v[6] = 0; // N2
    v[7] = (uint8_t)(pn->credits & 0x07);
    return (uint16_t)(n + RFC_PN_LEN);
}

uint16_t rfcMscEncode(uint8_t *out, uint8_t cr, const RfcMsc *msc)
{
    uint16_t n = header(out, RFC_MCC_MSC, cr, msc->hasBreak ? 3 : 2);
    out[n++] = dlciByte(msc->dlci);
    uint8_t status = rfcModemToWire(msc->signals);
    // The EA bit marks the last byte, so it stays clear when a break byte follows. Flags 0x0B
    // become 0x8C, sent as 0x8D without a break.
    if (!msc->hasBreak)
        status |= 0x01;
    out[n++] = status;
    if (msc->hasBreak)
        out[n++] = (uint8_t)(msc->breakValue << 1 | 1);
    return n;
}

uint16_t rfcRpnEncode(uint8_t *out, uint8_t cr, const RfcRpn *rpn)
{
    // A query takes 3 bytes in all, full settings 10, which is exactly RFC_MCC_MAX_FIXED.
    uint16_t n = header(out, RFC_MCC_RPN, cr, rpn->query ? 1 : RFC_RPN_LEN);
    out[n++] = dlciByte(rpn->dlci);
    if (rpn->query)
        return n;
    const RfcPortSettings &p = rpn->port;
    out[n++] = p.baud;
    out[n++] = (uint8_t)((p.dataBits & 0x03) | (p.stopBits & 1) << 2 | (p.parity & 1) << 3 |
                         (p.parityType & 0x03) << 4);
    out[n++] = (uint8_t)(p.flowControl & 0x3F);
    out[n++] = p.xon;
    out[n++] = p.xoff;
    out[n++] = (uint8_t)p.mask;
    out[n++] = (uint8_t)(p.mask >> 8);
    return n;
}

uint16_t rfcRlsEncode(uint8_t *out, uint8_t cr, const RfcRls *rls)
{
    uint16_t n = header(out, RFC_MCC_RLS, cr, 2);
    out[n++] = dlciByte(rls->dlci);
    out[n++] = (uint8_t)(rls->status & 0x0F);
    return n;
}

uint16_t rfcTestEncode(uint8_t *out, uint8_t cr, const uint8_t *data, uint16_t n)
{
    uint16_t h = header(out, RFC_MCC_TEST, cr, n);
    // An empty test may pass null data, as memcpy is then skipped.
    if (n)
        memcpy(out + h, data, n);
    return (uint16_t)(h + n);
}

uint16_t rfcEmptyMccEncode(uint8_t *out, uint8_t type, uint8_t cr)
{
    return header(out, type, cr, 0);
}

uint16_t rfcNscEncode(uint8_t *out, uint8_t rejectedTypeByte)
{
    // Sent with C/R 0, as a response. The rejected byte goes out unchanged, its own C/R and EA
    // bits included.
    uint16_t n = header(out, RFC_MCC_NSC, 0, 1);
    out[n++] = rejectedTypeByte;
    return n;
}

uint8_t rfcModemToWire(uint8_t signals)
{
    uint8_t w = 0;
    // Flag bit i pairs with entry i of the table, and higher bits are ignored. rfcModemFromWire
    // walks the same table, so 0x8D gives back 0x0B.
    for (int i = 0; i < 5; i++)
        if (signals & (1 << i))
            w |= kModemWire[i];
    return w;
}

uint8_t rfcModemFromWire(uint8_t wire)
{
    uint8_t s = 0;
    for (int i = 0; i < 5; i++)
        if (wire & kModemWire[i])
            s |= (uint8_t)(1 << i);
    return s;
}

// Writes every field, so the caller need not clear the structure first.
void rfcPortDefaults(uint8_t baud, RfcPortSettings *out)
{
    out->baud = baud;
    out->dataBits = 3;
    out->stopBits = 0;
    out->parity = 0;
    out->parityType = 0;
    out->flowControl = 0;
    out->xon = 0x11;
    out->xoff = 0x13;
    out->mask = 0x3F7F;
}
