// Input: a byte for the largest accepted packet (times 64), then records
// of a length byte and that many bytes, each one block from RFCOMM handed
// to the transport's joining. Every packet it returns must hold at least
// its announced length; the refusals it sends go to a drained CM queue.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "platform/android_log.h"
#include "profiles/obex_transport.h"

namespace {

uint32_t fuzzClock()
{
    return 0;
}

void drain(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload))
        cmFreeDownPrim(payload);
}

void table(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table)
        sched_register_task(t.queue, nullptr, nullptr, drain, inst);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        sched_set_clock(fuzzClock);
        sched_set_task_table(table);
        init_sched(0);
        ready = true;
    }
    if (size == 0)
        return 0;
    ObexTransport t;
    obexTransportInit(&t);
    t.maxRxPacket = (uint16_t)(data[0] * 64 + 3);
    size_t at = 1;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        uint8_t *block = (uint8_t *)malloc(n ? n : 1);
        memcpy(block, data + at, n);
        at += n;
        uint8_t *pkt = nullptr;
        uint32_t len = 0;
        if (obexReceive(&t, block, (uint32_t)n, &pkt, &len)) {
            if (len < 3 || len < (uint32_t)(pkt[1] << 8 | pkt[2]))
                abort();
            pfree(pkt);
        }
        free(block);
        if (!t.ready)
            obexDataConfirmed(&t);
        sched_run_until_idle(10);
    }
    obexTransportReset(&t);
    sched_run_until_idle(10);
    return 0;
}
