// Extended inquiry response data of inquiry results, read across its blocks.
#include "drivers/profile_managers/connection_manager/cm_inquiry_eir.h"

#include <cstring>

#include "drivers/scheduler/sched.h"

namespace {

const uint8_t *byteAt(uint8_t *const blocks[HCI_EV_NAME_BLOCKS], uint32_t pos)
{
    uint32_t b = pos / HCI_EV_BLOCK_LEN;
    if (b >= HCI_EV_NAME_BLOCKS || !blocks[b])
        return nullptr;
    return blocks[b] + pos % HCI_EV_BLOCK_LEN;
}

} // namespace

uint16_t cmInquiryEirLength(uint8_t *const blocks[HCI_EV_NAME_BLOCKS])
{
    uint32_t pos = 0;
    while (pos < HCI_EIR_LEN) {
        const uint8_t *len = byteAt(blocks, pos);
        if (!len || *len == 0 || pos + *len > HCI_EIR_LEN - 1)
            break;
        // Blocks are filled in order, so the last byte's block tells that
        // the whole structure arrived.
        if (!byteAt(blocks, pos + *len))
            break;
        pos += *len + 1u;
    }
    return (uint16_t)pos;
}

uint8_t *cmInquiryEirCopy(uint8_t *const blocks[HCI_EV_NAME_BLOCKS], uint16_t length)
{
    if (length == 0)
        return nullptr;
    uint8_t *out = static_cast<uint8_t *>(sched_alloc(length));
    for (uint16_t at = 0; at < length;) {
        uint16_t chunk = (uint16_t)(HCI_EV_BLOCK_LEN - at % HCI_EV_BLOCK_LEN);
        if (chunk > length - at)
            chunk = (uint16_t)(length - at);
        const uint8_t *src = byteAt(blocks, at);
        if (src)
            memcpy(out + at, src, chunk);
        else
            memset(out + at, 0, chunk);
        at = (uint16_t)(at + chunk);
    }
    return out;
}
