// Input: byte 0 an MTU seed, then records of u16 length (little-endian) and
// that many bytes, each an L2CAP payload of the AVRCP channel. Every packet
// goes through the joining; every frame that comes out is classified and
// handed up as the manager does. The first record is also cut for the MTU
// and must join back to itself. Packets are copied into buffers of exactly
// their size, so that AddressSanitizer sees any read past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "profiles/avctp_frame.h"

namespace {

struct Packets {
    std::vector<std::vector<uint8_t>> list;
};

void collect(void *user, uint8_t *packet, uint16_t length)
{
    ((Packets *)user)->list.emplace_back(packet, packet + length);
    pfree(packet);
}

void handUp(const uint8_t *frame, uint32_t length)
{
    AvrcpAvcInd *m = avctpBuildIndication(frame, length, 0);
    if (!m)
        return;
    if ((uint32_t)m->length + 5 != length || memcmp(m->frame, frame + 5, m->length) != 0)
        abort();
    avrcpFreeUpstreamPrim(m);
    pfree(m);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint16_t mtu = (uint16_t)(3 + data[0] * 3);
    AvctpPartial partial{};
    bool first = true;
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = data[at] | data[at + 1] << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        uint8_t *packet = (uint8_t *)malloc(n ? n : 1);
        memcpy(packet, data + at, n);
        at += n;
        uint8_t *frame = nullptr;
        uint32_t length = 0;
        uint8_t got = avctpJoinPacket(&partial, packet, (uint16_t)n, &frame, &length);
        if (got != AVCTP_JOIN_NONE)
            handUp(frame, length);
        if (got == AVCTP_JOIN_DONE)
            pfree(frame);
        if (first && n >= 3) {
            first = false;
            Packets out;
            if (avctpSplitFrame(packet, (uint16_t)n, mtu, collect, &out)) {
                AvctpPartial again{};
                uint8_t *joined = nullptr;
                uint32_t joinedLength = 0;
                uint8_t last = AVCTP_JOIN_NONE;
                for (const auto &p : out.list) {
                    if (p.size() > mtu)
                        abort();
                    last = avctpJoinPacket(&again, p.data(), (uint16_t)p.size(), &joined, &joinedLength);
                }
                if (last == AVCTP_JOIN_NONE || joinedLength != n || memcmp(joined + 1, packet + 1, n - 1) != 0)
                    abort();
                if (last == AVCTP_JOIN_DONE)
                    pfree(joined);
                avctpPartialClear(&again);
            }
        }
        free(packet);
    }
    avctpPartialClear(&partial);
    return 0;
}
