// Received RFCOMM frames through the frame check, the multiplexer-command
// parser and the value decoders. Input: one flags byte (bit 0: the
// multiplexer runs credit-based flow), then one L2CAP payload.
#include <cstdint>
#include <cstdlib>

#include "stack/rfcomm/rfc_frame.h"
#include "stack/rfcomm/rfc_mux_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 0xFFFF)
        return 0;
    const uint8_t *p = data + 1;
    uint16_t n = (uint16_t)(size - 1);
    RfcFrame f;
    if (!rfcFrameParse(p, n, data[0] & 1, &f))
        return 0;
    if ((uint32_t)f.headerLen + f.infoLen + 1 != n)
        abort();
    if (f.dlci > 1 || (f.control & ~RFC_CTRL_PF) != RFC_CTRL_UIH)
        return 0;
    RfcMcc m;
    if (!rfcMccParse(p + f.headerLen, f.infoLen, &m))
        return 0;
    if (m.value + m.len > p + f.headerLen + f.infoLen)
        abort();
    RfcPn pn;
    RfcMsc msc;
    RfcRpn rpn;
    RfcRls rls;
    volatile int sink = rfcMccDlci(&m);
    switch (m.type) {
    case RFC_MCC_PN: sink = rfcPnDecode(&m, &pn) ? pn.maxFrame : 0; break;
    case RFC_MCC_MSC: sink = rfcMscDecode(&m, &msc) ? msc.signals : 0; break;
    case RFC_MCC_RPN: sink = rfcRpnDecode(&m, &rpn) ? rpn.port.mask : 0; break;
    case RFC_MCC_RLS: sink = rfcRlsDecode(&m, &rls) ? rls.status : 0; break;
    default: break;
    }
    (void)sink;
    return 0;
}
