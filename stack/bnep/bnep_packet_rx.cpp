// Incoming BNEP packets: the packet types with their address fields, the
// extension headers and the 802.1Q tag. A packet is checked whole before
// anything in it is acted on: one whose fields, extension headers, tag or
// control commands run past its end is dropped.
#include "stack/bnep/bnep_control.h"
#include "stack/bnep/bnep_state.h"

namespace {

#define BNEP_TYPE_CONTROL 1
#define BNEP_EXT_FLAG 0x80
#define BNEP_EXT_CONTROL 0
#define BNEP_PROTO_8021Q 0x8100
#define BNEP_8021Q_TAG 4

// Ethernet packet types: the least length (type byte included) and which
// addresses the packet carries; the others are the peer's and ours.
struct TypeRow {
    uint8_t type;
    uint8_t minLength;
    bool hasDst;
    bool hasSrc;
};

const TypeRow kTypes[] = {
    {0, 15, true, true},   // general Ethernet
    {2, 3, false, false},  // compressed
    {3, 9, false, true},   // compressed, source only
    {4, 9, true, false},   // compressed, destination only
};

const TypeRow *type_row(uint8_t type)
{
    for (const TypeRow &r : kTypes)
        if (r.type == type)
            return &r;
    return nullptr;
}

uint16_t be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }

EtherAddr ether_at(const uint8_t *p)
{
    return EtherAddr{{be16(p), be16(p + 2), be16(p + 4)}};
}

// Walks the extension headers from *pos; with `act` their control commands
// are carried out. false when a header or its command runs past the end.
bool extensions(BnepConn *c, const uint8_t *b, uint32_t len, uint32_t *pos, bool act)
{
    bool more = true;
    while (more) {
        if (*pos + 2 > len)
            return false;
        uint8_t type = b[*pos];
        uint8_t elen = b[*pos + 1];
        const uint8_t *body = b + *pos + 2;
        if (*pos + 2 + elen > len)
            return false;
        if ((type & 0x7F) == BNEP_EXT_CONTROL) {
            if (!bnepControlLength(body, elen))
                return false;
            if (act)
                bnepControlIn(c, body, elen);
        }
        more = (type & BNEP_EXT_FLAG) != 0;
        *pos += 2u + elen;
    }
    return true;
}

void control_packet(BnepConn *c, const uint8_t *b, uint32_t len)
{
    uint16_t n = bnepControlLength(b + 1, (uint16_t)(len - 1));
    if (!n)
        return;
    bool ext = (b[0] & BNEP_EXT_FLAG) && bnepControlKnown(b[1]);
    uint32_t pos = 1u + n;
    if (ext && !extensions(c, b, len, &pos, false))
        return;
    bnepControlIn(c, b + 1, n);
    pos = 1u + n;
    if (ext)
        extensions(c, b, len, &pos, true);
}

} // namespace

void bnepPacketIn(BnepConn *c, MsgBlock *chain)
{
    uint16_t len = msgBlockChainLength(chain);
    if (!len) {
        msgBlockFreeChain(chain);
        return;
    }
    auto *b = static_cast<uint8_t *>(sched_alloc(len));
    msgBlockChainPeek(chain, 0, b, len);
    uint8_t type = b[0] & 0x7F;
    if (type == BNEP_TYPE_CONTROL) {
        if (len >= 2)
            control_packet(c, b, len);
        pfree(b);
        msgBlockFreeChain(chain);
        return;
    }
    const TypeRow *row = type_row(type);
    BnepFrame f{};
    bool ok = row && len >= row->minLength;
    uint32_t pos = 1;
    if (ok) {
        f.dst = bnepData->local;
        f.src = c->remote;
        if (row->hasDst) {
            f.dst = ether_at(b + pos);
            pos += 6;
        }
        if (row->hasSrc) {
            f.src = ether_at(b + pos);
            pos += 6;
        }
        f.protocol = be16(b + pos);
        pos += 2;
        uint32_t extStart = pos;
        if ((b[0] & BNEP_EXT_FLAG) && !extensions(c, b, len, &pos, false))
            ok = false;
        f.realProtocol = f.protocol;
        if (ok && f.protocol == BNEP_PROTO_8021Q) {
            if (pos + BNEP_8021Q_TAG > len)
                ok = false;
            else {
                f.realProtocol = be16(b + pos + 2);
                f.tagLength = BNEP_8021Q_TAG;
            }
        }
        if (ok && (b[0] & BNEP_EXT_FLAG))
            extensions(c, b, len, &extStart, true);
    }
    pfree(b);
    if (!ok || bnepState(c) != BNEP_ST_CONNECTED) {
        msgBlockFreeChain(chain);
        return;
    }
    msgBlockChainDiscard(&chain, (uint16_t)pos);
    f.payload = chain;
    bnepFrameIn(c, &f);
}
