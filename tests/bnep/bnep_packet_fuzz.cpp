// BNEP packets, extension headers and control commands on connected
// connections: a local NAP bridging two PANU peers with a listener slot, so
// that received frames are parsed, answered, delivered, forwarded and
// flooded; writes are confirmed and the clock moves in between.
#include <cstdint>
#include <cstring>

#include "bnep_rig.h"
#include "stack/l2cap/l2cap_prim.h"

using namespace bneptest;

namespace {

constexpr uint16_t CID_A = 0x0040;
constexpr uint16_t CID_B = 0x0041;

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
};

void confirm_writes(Rig &rig)
{
    for (Rec &r : rig.down()) {
        if (r.type() == L2CA_DATAWRITE_REQ) {
            // Reading the chain converts its header block as HCI would.
            chain_bytes(static_cast<MsgBlock *>(r.as<L2caDataWriteReq>()->data));
            rig.write_cfm(r.as<L2caDataWriteReq>()->cid);
        }
    }
}

void flush(Rig &rig)
{
    for (std::vector<Rec> v : {rig.user(), rig.dm(), rig.listener()})
        (void)v;
    for (Rec &r : rig.kept)
        free_rec(r);
    rig.kept.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader in{data, size};
    Rig rig;
    rig.start();
    rig.register_user(0x8000);
    rig.listen(LISTEN_NAP | 0x0001 | 0x0002 | 0x0004 | 0x0040);
    auto *add = static_cast<BnepListenerReq *>(sched_zalloc(sizeof(BnepListenerReq)));
    add->type = BNEP_LISTENER_ADD_REQ;
    add->queue = rig.listenerQueue();
    add->protocol = 0x0806;
    add->addr = EtherAddr{{0xFFFF, 0xFFFF, 0xFFFF}};
    rig.post(add);
    uint16_t cids[2] = {CID_A, CID_B};
    for (int i = 0; i < 2; i++) {
        rig.open_in(peer_bd(i), cids[i]);
        rig.data_in(cids[i], Bytes{0x01, 0x01, 0x02, 0x11, 0x16, 0x11, 0x15});
        confirm_writes(rig);
    }
    flush(rig);
    while (in.n) {
        uint8_t op = in.byte();
        switch (op % 4) {
        case 0:
        case 1: {
            uint16_t len = (uint16_t)(in.byte() | (in.byte() & 0x01) << 8);
            Bytes pkt;
            for (uint16_t i = 0; i < len && in.n; i++)
                pkt.push_back(in.byte());
            rig.data_in(cids[op & 1 ? 1 : 0], pkt);
            break;
        }
        case 2:
            confirm_writes(rig);
            break;
        case 3:
            rig.advance_ms((uint32_t)in.byte() * 500u);
            break;
        }
        flush(rig);
    }
    confirm_writes(rig);
    flush(rig);
    rig.stop();
    return 0;
}
