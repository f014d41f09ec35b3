// avFindServiceCapability and avCheckServiceCapability over arbitrary
// SET_CONFIGURATION capabilities: every entry returned lies wholly inside
// them, walking with any category ends, and each entry's check gives one of
// its codes. Input: the capabilities as they follow the two SEID bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/scheduler/sched.h"
#include "profiles/avdtp_codec.h"

static void check_entry(const uint8_t *caps, uint16_t length, const uint8_t *e)
{
    if (e < caps || e + 2 > caps + length || e + 2 + e[1] > caps + length)
        abort();
    switch (avCheckServiceCapability(e)) {
    case 0:
    case 0x17:
    case 0x23:
    case 0x27:
    case 0x29: break;
    default: abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint16_t length = size > 0xFFFF ? 0xFFFF : (uint16_t)size;
    // An exact-size copy, so that a read past the end is seen.
    uint8_t *caps = (uint8_t *)malloc(length ? length : 1);
    if (length)
        memcpy(caps, data, length);
    uint16_t offset = 0;
    const uint8_t *first = avFindServiceCapability(AV_CAPABILITY_ANY, caps, length, &offset);
    uint32_t steps = 0;
    for (const uint8_t *e = first; e != nullptr; e = avFindServiceCapability(AV_CAPABILITY_ANY, caps, length, &offset)) {
        check_entry(caps, length, e);
        if (++steps > length)
            abort();
    }
    for (uint16_t category = 0; category <= 8; category++) {
        offset = 0;
        steps = 0;
        for (const uint8_t *e; (e = avFindServiceCapability(category, caps, length, &offset)) != nullptr;) {
            check_entry(caps, length, e);
            if (e[0] != category || ++steps > length)
                abort();
        }
    }
    free(caps);
    return 0;
}
