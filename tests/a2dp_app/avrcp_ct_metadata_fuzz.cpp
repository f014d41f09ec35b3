// Input: metadata response frames for an open AVRCP connection, each
// {response code, u16 length little-endian, bytes}, given to the AVRCP controller as the
// AVRCP manager hands them (a frame from the opcode on, in a buffer of
// exactly its length), through the manager's decoder and
// armdMetadataHandleCfm. Everything read must stay within the frame; the
// records and every message posted must be freed.
#include <cstdint>
#include <cstring>

#include "apps/a2dp_inst.h"
#include "core/indications.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "fuzz_root.h"
#include "profiles/avrcp_metadata.h"
#include "profiles/avrcp_prim.h"
#include "profiles/av_prim.h"

namespace {

uint32_t s_now = 1000;
uint32_t fuzz_clock()
{
    return s_now;
}

void sink(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *p;
    while (sched_take_message(self, &cls, &p)) {
        if (!p)
            continue;
        if (cls == AV_PRIM) {
            avFreePrim(p);
            continue;
        }
        if (cls == AVRCP_PRIM)
            avrcpFreeDownPrim(p);
        else
            pfree(p);
    }
}

void register_all(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &a2dpAppQueue)
            sched_register_task(t.queue, StkA2dpDeinit, StkA2dpInit, StkA2dpHandler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, sink, instance);
    }
}

void run()
{
    sched_run_until_idle(10000);
}

void post(void *m)
{
    sched_post_message(a2dpAppQueue, AVRCP_PRIM, m);
    run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_root();
    sched_set_clock(fuzz_clock);
    sched_set_task_table(register_all);
    void *sched = init_sched(0);
    run();
    auto *c = primNew<AvrcpConnectCfm>(AVRCP_CONNECT_CFM);
    c->connectionId = 0;
    post(c);
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t code = data[at];
        uint16_t length = (uint16_t)(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (length > size - at)
            length = (uint16_t)(size - at);
        auto *m = primNew<AvrcpAvcInd>(AVRCP_METADATA_CFM);
        m->ctype = code;
        m->pid = AVRCP_PID;
        m->length = length;
        m->frame = static_cast<uint8_t *>(sched_alloc(length ? length : 1));
        if (length)
            memcpy(m->frame, data + at, length);
        at += length;
        post(m);
        s_now += 400000;
        run();
    }
    avrcpMetadataJoinClear(avrcpMetadataJoinState());
    sched_deinit_tasks(static_cast<SchedInstance *>(sched));
    sched_free(static_cast<SchedInstance *>(sched));
    sched_set_clock(nullptr);
    return 0;
}
