// Codec elements through sbc_set_config and sbc_remote_caps, then the
// configuration read back. Input: byte 0 picks the question (bit 0: set
// configuration, else remote capabilities), the rest is the element. For
// set configuration the element is cut to its own length byte, as the
// capability walker hands it over (wholly inside what arrived); the remote
// capabilities get the bytes as they are. Each copy is of exactly its size.
// Whatever the element says, the instance keeps a rate, channel count,
// block count and subband count it can open with.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "apps/sbc_filter.h"
#include "drivers/scheduler/sched.h"
#include "filter_doubles.h"
#include "fuzz_root.h"
#include "platform/android_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static void *slot = [] {
        fuzz_root();
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
        resetDoubles();
        void *s = nullptr;
        sbc_init(&s, &av_sbc_decoder);
        return s;
    }();
    if (size < 1)
        return 0;
    bool set = data[0] & 1;
    const uint8_t *e = data + 1;
    size_t n = size - 1;
    if (set) {
        if (n < 2)
            return 0;
        size_t own = 2 + (size_t)e[1];
        if (own > n)
            return 0;
        n = own;
    }
    if (n > 0xFFFF)
        n = 0xFFFF;
    uint8_t *copy = (uint8_t *)malloc(n ? n : 1);
    memcpy(copy, e, n);
    if (set) {
        uint8_t r = sbc_set_config(&slot, copy, 0);
        if (r != 0 && r != 0x23 && r != 0x29)
            abort();
    } else {
        uint8_t flag = 0;
        uint8_t *chosen = sbc_remote_caps(&slot, copy, (uint16_t)n, &flag);
        if ((chosen == nullptr) != (flag == 0))
            abort();
        if (chosen) {
            if (flag != 8 || sbc_set_config(&slot, chosen, 0) != 0)
                abort();
            pfree(chosen);
        }
    }
    free(copy);
    SbcFilterInst *s = (SbcFilterInst *)slot;
    if ((s->sampleRate != 16000 && s->sampleRate != 32000 && s->sampleRate != 44100 && s->sampleRate != 48000) ||
        (s->channels != 1 && s->channels != 2) || s->blocks % 4 != 0 || s->blocks == 0 || s->blocks > 16 ||
        (s->subbands != 4 && s->subbands != 8))
        abort();
    uint16_t length = 0;
    uint8_t *config = sbc_get_config(&slot, &length);
    if (!config || length != 8)
        abort();
    pfree(config);
    return 0;
}
