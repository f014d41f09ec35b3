// ACL packet sequences into l2capAclPacketIn: any handle and flags, any
// bytes behind a plausible or broken basic header, on links that come and
// go, with completed packets and the clock in between.
#include <cstdint>
#include <cstring>

#include "l2cap_fuzz_rig.h"
#include "stack/common/le_bytes.h"
#include "stack/dm/dm_prim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    l2fuzz::Reader r{data, size};
    l2fuzz::start((uint16_t)(r.byte() % 64 + 8), (uint16_t)(r.byte() % 10));
    l2fuzz::link_up(1, 0x111111);
    uint8_t pkt[300];
    while (r.n) {
        switch (r.byte() % 6) {
        case 0: {
            // Raw bytes, header included.
            uint16_t word = r.u16();
            uint16_t len = (uint16_t)(r.byte() % sizeof(pkt));
            for (uint16_t i = 0; i < len; i++)
                pkt[i] = r.byte();
            l2fuzz::acl(word, pkt, len);
            break;
        }
        case 1: {
            // A header whose length matches, to a chosen CID.
            uint16_t word = (uint16_t)((r.byte() % 2 + 1) | (r.byte() % 2 ? 0x2000 : 0x4000));
            uint16_t cid = (uint16_t)(r.byte() % 4 == 0 ? 2 : 0x40 + r.byte() % 4);
            uint16_t len = (uint16_t)(r.byte() % 200);
            put16(pkt, len);
            put16(pkt + 2, cid);
            for (uint16_t i = 0; i < len; i++)
                pkt[4 + i] = r.byte();
            l2fuzz::acl(word, pkt, (uint16_t)(4 + len));
            break;
        }
        case 2:
            l2fuzz::link_up((uint16_t)(r.byte() % 2 + 1), 0x111111u + r.byte() % 2);
            break;
        case 3:
            l2fuzz::completed((uint16_t)(r.byte() % 3), (uint16_t)(r.byte() % 9));
            break;
        case 4:
            l2fuzz::answer_access(0);
            break;
        case 5:
            l2fuzz::advance_ms((uint32_t)r.byte() * 100u);
            break;
        }
    }
    l2fuzz::stop();
    return 0;
}
