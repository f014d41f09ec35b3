// replaced by the real module at merge
#include <cstring>

#include "apps/a2dp_inst.h"

namespace {

const uint8_t kCaps[] = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20};
uint8_t s_config[8] = {0x07, 0x06, 0x00, 0x00, 0x11, 0x15, 0x02, 0x20};

// Returns a fresh sched_alloc buffer that the caller must free with pfree, so a caller may alter
// it without touching the static tables.
uint8_t *copy_of(const uint8_t *b, uint16_t n, uint16_t *length)
{
    uint8_t *c = static_cast<uint8_t *>(sched_alloc(n));
    memcpy(c, b, n);
    *length = n;
    return c;
}

} // namespace

void a2dp_FilterLists() {}

void filtersSelect()
{
    if (A2dpAppInst *inst = a2dpAppInst.load())
        inst->filterCount = 2;
}

int filtersCheck() { return 1; }
int filtersRun(uint8_t opcode) { return opcode <= FILTER_STOP; }
void filtersKill() {}
void filtersBroadcast(uint16_t) {}

uint8_t *filtersGetConfig(uint16_t *length) { return copy_of(s_config, sizeof s_config, length); }

// Refuses an element with 0x29 and leaves the stored one untouched unless its length byte is at
// least 6, byte 2 is at most 0x0F and byte 3 is 0. On success the six bytes after the two leading
// ones replace those of s_config.
uint8_t filtersSetConfig(const uint8_t *e, uint8_t)
{
    if (e[1] < 6 || e[2] > 0x0F || e[3] != 0)
        return 0x29;
    memcpy(s_config + 2, e + 2, 6);
    return 0;
}

uint8_t *filtersGetCaps(uint16_t *length) { return copy_of(kCaps, sizeof kCaps, length); }

uint8_t *filtersRemoteCaps(const uint8_t *e, uint16_t length, uint8_t *outFlag)
{
    *outFlag = 0;
    if (length < 8 || e[1] < 6 || e[2] > 0x0F || e[3] != 0)
        return nullptr;
    uint16_t n = 0;
    uint8_t *c = copy_of(s_config, sizeof s_config, &n);
    // Only the last two bytes come from the remote element, and they go into the copy, not into
    // s_config.
    c[6] = e[6];
    c[7] = e[7];
    *outFlag = (uint8_t)n;
    return c;
}

// The packet belongs to the chain once handed over, so it has to be freed here.
void handleAvStreamDataInd(uint8_t *packet, uint16_t) { pfree(packet); }
void filtersBgProcess(SchedInstance *) {}
