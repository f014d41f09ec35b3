// Input: records of a flags byte (bit 0 a command from the remote, bits 4-7
// the ctype or response code), u16 length (little-endian) and that many
// bytes, each a metadata frame from the opcode on. All records go through
// one joining state, as the manager's do; each is also read as
// RegisterNotification parameters and as a group-navigation frame. Every
// decoded text must lie within what was fed in. Records are copied into
// buffers of exactly their size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "profiles/avrcp_metadata.h"

namespace {

void check(const AvrcpMetadataRecord *r, size_t fed)
{
    if (!r)
        return;
    if (r->texts)
        for (uint16_t i = 0; i < r->count; i++)
            if (r->texts[i].length > fed || strlen(r->texts[i].text) > r->texts[i].length)
                abort();
    if (r->count > fed)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AvrcpMetadataJoin join{};
    size_t fed = 0;
    for (size_t at = 0; at + 3 <= size;) {
        uint8_t flags = data[at];
        size_t n = data[at + 1] | data[at + 2] << 8;
        at += 3;
        if (n > size - at)
            n = size - at;
        uint8_t *frame = (uint8_t *)malloc(n ? n : 1);
        memcpy(frame, data + at, n);
        at += n;
        fed += n;
        uint8_t pduId = 0;
        uint32_t company = 0;
        AvrcpMetadataRecord *r =
            avrcpMetadataDecodeWith(&join, frame, (uint16_t)n, flags >> 4, flags & 1, &pduId, &company);
        check(r, fed);
        avrcpMetadataRecordFree(r);
        AvrcpNotificationEvent e;
        if (avrcpDecodeNotificationEvent(frame, (uint16_t)n, &e) && e.count && 2u + 2u * e.count > n)
            abort();
        uint8_t released;
        uint16_t vendorId;
        avrcpParseGroupNavigation(frame, (uint16_t)n, &released, &vendorId);
        free(frame);
    }
    if (join.bytes > AVRCP_METADATA_JOIN_MAX)
        abort();
    avrcpMetadataJoinClear(&join);
    return 0;
}
