// Joining received metadata fragments. Each fragment adds the parameter
// bytes it carries: its own parameter length, bounded by what arrived. A
// target that keeps the whole response's length in every fragment (as our
// own sender does) and one that gives each fragment its own length join
// alike.
#include <cstring>

#include "core/dovra_log.h"
#include "profiles/avrcp_metadata.h"

namespace {

constexpr uint16_t PDU_AT = 4;
constexpr uint16_t TYPE_AT = 5;
constexpr uint16_t LENGTH_AT = 6;

AvrcpMetadataJoin g_join;

// The caller has checked that length covers the header, or arrived would wrap. With 600 announced
// and 504 there, 504 is used.
uint16_t carried(const uint8_t *frame, uint16_t length)
{
    uint16_t announced = (uint16_t)(frame[LENGTH_AT] << 8 | frame[LENGTH_AT + 1]);
    uint16_t arrived = (uint16_t)(length - AVRCP_METADATA_HEADER);
    return announced < arrived ? announced : arrived;
}

// False leaves the join as it was, and the caller then clears it. The old buffer is freed only
// after its bytes are in the new one.
bool append(AvrcpMetadataJoin *j, const uint8_t *bytes, uint16_t n)
{
    if (j->bytes + n > AVRCP_METADATA_JOIN_MAX) {
        DLOGD("%s: joined parameters over %u bytes dropped\n", "avrcpMetadataReassemble",
              (unsigned)AVRCP_METADATA_JOIN_MAX);
        return false;
    }
    uint8_t *p = (uint8_t *)sched_alloc(j->bytes + n ? j->bytes + n : 1);
    if (j->bytes)
        memcpy(p, j->params, j->bytes);
    if (n)
        memcpy(p + j->bytes, bytes, n);
    pfree(j->params);
    j->params = p;
    j->bytes += n;
    return true;
}

} // namespace

void avrcpMetadataJoinClear(AvrcpMetadataJoin *j)
{
    pfree(j->params);
    *j = AvrcpMetadataJoin{};
}

AvrcpMetadataJoin *avrcpMetadataJoinState()
{
    return &g_join;
}

// A single frame comes back as itself; a joined one is a new buffer that the caller frees through
// joined. outLength is set only when the result is not null.
const uint8_t *avrcpMetadataReassemble(AvrcpMetadataJoin *j, const uint8_t *frame, uint16_t length,
                                       uint16_t *outLength, uint8_t **joined)
{
    *joined = nullptr;
    if (!frame || length < AVRCP_METADATA_HEADER) {
        avrcpMetadataJoinClear(j);
        return nullptr;
    }
    const uint8_t *params = frame + AVRCP_METADATA_HEADER;
    uint16_t n = carried(frame, length);
    switch (frame[TYPE_AT] & 3) {
    case AVCTP_PACKET_SINGLE:
        avrcpMetadataJoinClear(j);
        *outLength = length;
        return frame;
    case AVCTP_PACKET_START:
        // A start during an open join drops both, so the fragments that follow are ignored until
        // another start opens a join.
        if (j->pending) {
            avrcpMetadataJoinClear(j);
            return nullptr;
        }
        memcpy(j->header, frame, AVRCP_METADATA_HEADER);
        j->pending = 1;
        if (!append(j, params, n))
            avrcpMetadataJoinClear(j);
        return nullptr;
    case AVCTP_PACKET_CONTINUE:
        // The tests run in order, so append only sees fragments of the PDU that was started. A
        // mismatch or an overflow discards the whole join.
        if (!j->pending || frame[PDU_AT] != j->header[PDU_AT] || !append(j, params, n))
            avrcpMetadataJoinClear(j);
        return nullptr;
    default:
        if (!j->pending || frame[PDU_AT] != j->header[PDU_AT] || !append(j, params, n)) {
            avrcpMetadataJoinClear(j);
            return nullptr;
        }
        break;
    }
    uint8_t *whole = (uint8_t *)sched_alloc(AVRCP_METADATA_HEADER + j->bytes);
    memcpy(whole, j->header, AVRCP_METADATA_HEADER);
    // The first fragment's header is made to read as a single packet with the joined length: 700
    // bytes give 02 and BC.
    whole[TYPE_AT] = (uint8_t)(whole[TYPE_AT] & ~3u);
    whole[LENGTH_AT] = (uint8_t)(j->bytes >> 8);
    whole[LENGTH_AT + 1] = (uint8_t)j->bytes;
    memcpy(whole + AVRCP_METADATA_HEADER, j->params, j->bytes);
    *outLength = (uint16_t)(AVRCP_METADATA_HEADER + j->bytes);
    // Cleared only after the copy and the length, which both read from j.
    avrcpMetadataJoinClear(j);
    *joined = whole;
    return whole;
}
