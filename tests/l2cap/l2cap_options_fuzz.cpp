// The option parser and the checker on arbitrary bytes: both stay inside
// the buffer, and on options the checker calls well formed they agree.
#include <cstddef>
#include <cstdint>

#include "stack/common/le_bytes.h"
#include "stack/l2cap/l2cap_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    uint16_t n = (uint16_t)size;
    uint16_t flags = 0, mtu = 0, flush = 0;
    L2capFlowSpec flow{};
    uint16_t untaken = l2caParseConfigOptions(data, n, &flags, &mtu, &flow, &flush);
    if (untaken > n)
        __builtin_trap();
    const uint8_t *m = nullptr, *f = nullptr, *fl = nullptr;
    uint8_t unknown = 0;
    if (!l2caCheckConfigOptions(data, n, &m, &f, &fl, &unknown))
        return 0;
    if (((flags & L2CA_OPT_MTU) != 0) != (m != nullptr) || ((flags & L2CA_OPT_FLUSH) != 0) != (f != nullptr) ||
        ((flags & L2CA_OPT_FLOW) != 0) != (fl != nullptr))
        __builtin_trap();
    if ((m && get16(m) != mtu) || (f && get16(f) != flush) || (fl && get32(fl + 2) != flow.tokenRate))
        __builtin_trap();
    // Everything the checker accepted but the three known options is what
    // the parser left.
    uint16_t known = (uint16_t)((m ? 4 : 0) + (f ? 4 : 0) + (fl ? 24 : 0));
    if (untaken != n - known)
        __builtin_trap();
    // What the writer makes of it reads back the same.
    uint8_t buf[L2CAP_OPTIONS_MAX];
    uint16_t w = l2caWriteConfigOptions(buf, flags, mtu, &flow, flush);
    uint16_t flags2 = 0, mtu2 = 0, flush2 = 0;
    L2capFlowSpec flow2{};
    if (l2caParseConfigOptions(buf, w, &flags2, &mtu2, &flow2, &flush2) != 0 || flags2 != flags || mtu2 != mtu ||
        flush2 != flush)
        __builtin_trap();
    return 0;
}
