// Reading the complete local name out of the search manager's
// device-information string (entries of u16 length counting tag and data,
// u16 tag, data; little-endian).
#include <cstring>

#include "drivers/profile_managers/security_controller/sc_cm_link.h"
#include "stack/common/le_bytes.h"

uint32_t sdInfoGetLocalName(const uint8_t *info, uint32_t length, char **name)
{
    *name = nullptr;
    uint32_t at = 0;
    while (info && at + 4 <= length) {
        uint32_t entry = get16(info + at);
        uint16_t tag = get16(info + at + 2);
        if (entry < 2 || at + 2 + entry > length)
            break;
        if (tag == 0x0009) {
            uint32_t n = entry - 2;
            char *copy = static_cast<char *>(sched_alloc(n + 1));
            std::memcpy(copy, info + at + 4, n);
            copy[n] = 0;
            *name = copy;
            return n;
        }
        at += 2 + entry;
    }
    return 0;
}
