/*
 * Converts between L2CAP option lists and the values callers use. Two readers walk the same type,
 * length, value layout with different strictness: l2caParseConfigOptions takes what it can and
 * counts the rest, while l2caCheckConfigOptions rejects a malformed list and hands back pointers
 * into the caller's buffer. l2caWriteConfigOptions does the reverse. No state is kept between
 * calls.
 */
#include "stack/l2cap/l2cap_options.h"

#include "stack/common/le_bytes.h"

namespace {

// Flow specification value: flags byte, service type, five u32.
void read_flow(const uint8_t *v, L2capFlowSpec *flow)
{
    // v[0] is skipped because L2capFlowSpec has no field for it. Reads run up to v[21], so the
    // caller must have checked for 22 bytes.
    flow->serviceType = v[1];
    flow->tokenRate = get32(v + 2);
    flow->tokenBucket = get32(v + 6);
    flow->peakBandwidth = get32(v + 10);
    flow->latency = get32(v + 14);
    flow->delayVariation = get32(v + 18);
}

} // namespace

uint16_t l2caParseConfigOptions(const uint8_t *options, uint16_t length, uint16_t *flags, uint16_t *mtu,
                                L2capFlowSpec *flow, uint16_t *flushTimeout)
{
    uint32_t pos = 0;
    uint32_t untaken = 0;
    // pos never passes length, so the unsigned subtraction can't wrap. Null options skip the loop,
    // and the whole length is returned as not taken.
    while (options && length - pos >= 2) {
        const uint8_t *o = options + pos;
        uint32_t size = (uint32_t)o[1] + 2;
        if (size > length - pos)
            break;
        const uint8_t *v = o + 2;
        // A longer value is accepted and its extra bytes ignored; a shorter one falls through to
        // untaken. When an option repeats, the last one wins.
        if (o[0] == L2CAP_OPTION_MTU && o[1] >= L2CAP_OPTION_MTU_LEN) {
            *flags |= L2CA_OPT_MTU;
            *mtu = get16(v);
        } else if (o[0] == L2CAP_OPTION_FLUSH && o[1] >= L2CAP_OPTION_FLUSH_LEN) {
            *flags |= L2CA_OPT_FLUSH;
            *flushTimeout = get16(v);
        } else if (o[0] == L2CAP_OPTION_FLOW && o[1] >= L2CAP_OPTION_FLOW_LEN) {
            *flags |= L2CA_OPT_FLOW;
            if (flow)
                read_flow(v, flow);
        } else {
            untaken += size;
        }
        pos += size;
    }
    // Adds the tail the loop stopped at: with 7 bytes, a 4-byte MTU option followed by 05 04 00
    // claims 6 of 3 remaining, so 3 is returned.
    untaken += length - pos;
    return (uint16_t)untaken;
}

uint16_t l2caWriteConfigOptions(uint8_t *buffer, uint16_t flags, uint16_t mtu, const L2capFlowSpec *flow,
                                uint16_t flushTimeout)
{
    uint8_t *p = buffer;
    if (flags & L2CA_OPT_MTU) {
        p[0] = L2CAP_OPTION_MTU;
        p[1] = L2CAP_OPTION_MTU_LEN;
        put16(p + 2, mtu);
        p += 4;
    }
    if (flags & L2CA_OPT_FLUSH) {
        p[0] = L2CAP_OPTION_FLUSH;
        p[1] = L2CAP_OPTION_FLUSH_LEN;
        put16(p + 2, flushTimeout);
        p += 4;
    }
    if (flags & L2CA_OPT_FLOW) {
        // A null flow still writes a full 24-byte option, with zero values.
        L2capFlowSpec none{};
        const L2capFlowSpec *f = flow ? flow : &none;
        p[0] = L2CAP_OPTION_FLOW;
        p[1] = L2CAP_OPTION_FLOW_LEN;
        p[2] = 0;
        p[3] = f->serviceType;
        put32(p + 4, f->tokenRate);
        put32(p + 8, f->tokenBucket);
        put32(p + 12, f->peakBandwidth);
        put32(p + 16, f->latency);
        put32(p + 20, f->delayVariation);
        p += 24;
    }
    return (uint16_t)(p - buffer);
}

int l2caCheckConfigOptions(const uint8_t *options, uint16_t length, const uint8_t **mtu, const uint8_t **flush,
                           const uint8_t **flow, uint8_t *unknown)
{
    *mtu = *flush = *flow = nullptr;
    *unknown = 0;
    uint32_t pos = 0;
    while (pos < length) {
        if (length - pos < 2)
            return 0;
        const uint8_t *o = options + pos;
        uint32_t size = (uint32_t)o[1] + 2;
        if (size > length - pos)
            return 0;
        const uint8_t **slot = nullptr;
        uint8_t want = 0;
        switch (o[0]) {
        case L2CAP_OPTION_MTU: slot = mtu; want = L2CAP_OPTION_MTU_LEN; break;
        case L2CAP_OPTION_FLUSH: slot = flush; want = L2CAP_OPTION_FLUSH_LEN; break;
        case L2CAP_OPTION_FLOW: slot = flow; want = L2CAP_OPTION_FLOW_LEN; break;
        default:
            // An unknown type with the top bit set, such as 0x85, is passed over silently; 0x05
            // sets *unknown, yet the list still counts as well formed.
            if (!(o[0] & L2CAP_OPTION_HINT))
                *unknown = 1;
            break;
        }
        if (slot) {
            // A filled slot means a duplicate. Outs set before a failure stay set, so callers
            // should use them only after a return of 1.
            if (*slot || o[1] != want)
                return 0;
            *slot = o + 2;
        }
        pos += size;
    }
    return 1;
}
