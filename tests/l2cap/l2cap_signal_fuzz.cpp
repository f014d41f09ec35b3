// Signalling on a connected link: arbitrary command bytes in signalling
// packets of any length, with access answers, completed packets and the
// clock moving in between, so that channels get through their machine and
// their timers.
#include <cstdint>
#include <cstring>

#include "l2cap_fuzz_rig.h"
#include "stack/common/le_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    l2fuzz::Reader r{data, size};
    l2fuzz::start(48, 8);
    l2fuzz::link_up(1, 0x111111);
    uint8_t pkt[80];
    while (r.n) {
        switch (r.byte() % 5) {
        case 0:
        case 1: {
            // A signalling packet holding the next bytes as its payload.
            uint16_t len = (uint16_t)(r.byte() % 76);
            put16(pkt, len);
            put16(pkt + 2, 0x0001);
            for (uint16_t i = 0; i < len; i++)
                pkt[4 + i] = r.byte();
            l2fuzz::acl(0x2001, pkt, (uint16_t)(4 + len));
            break;
        }
        case 2:
            l2fuzz::answer_access(r.byte() % 3 == 0 ? 5 : 0);
            break;
        case 3:
            l2fuzz::completed(1, (uint16_t)(r.byte() % 9));
            break;
        case 4:
            l2fuzz::advance_ms((uint32_t)r.byte() * 1000u);
            break;
        }
    }
    l2fuzz::stop();
    return 0;
}
