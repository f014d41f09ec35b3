// Media packets through sbc_func with libsbc underneath, as the SBC worker
// runs them for the current decoder. Input: packets, each {length low,
// length high, bytes}, the last one taking what is left; every packet is
// copied into a block of exactly its length. Whatever the frames hold, the
// decoder stays inside the packet and its PCM buffer, and frees the packet.
#include <cstdint>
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
    // A fresh codec state per input, as at a configuration.
    sbc_open(&slot);
    SbcFilterInst *inst = (SbcFilterInst *)slot;
    size_t off = 0;
    while (off < size) {
        size_t n = size - off;
        if (n >= 2) {
            size_t want = (size_t)data[off] | (size_t)data[off + 1] << 8;
            off += 2;
            n = size - off;
            if (want < n)
                n = want;
        } else {
            off = size;
            n = 0;
        }
        if (n > 0xFFFF)
            n = 0xFFFF;
        uint8_t *packet = (uint8_t *)sched_alloc(n ? n : 1);
        if (n)
            memcpy(packet, data + off, n);
        off += n;
        sbc_func(inst, sbc_queue_tag((uint16_t)n, inst->generation), packet);
    }
    return 0;
}
