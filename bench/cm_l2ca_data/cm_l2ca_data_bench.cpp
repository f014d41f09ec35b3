// L2CAP frames through the connection manager on a fake lower layer: the
// real CM task between sinks that free what reaches them, on one connected
// channel. In: a frame from L2CAP up to the owner as CM_L2CA_DATA_IND. Out:
// the owner's CM_L2CA_DATA_REQ down to L2CAP and its write confirm up as
// CM_L2CA_DATA_CFM. Counter: items_per_second, frames each way. Goal: at
// least 200,000 frames/s each way. The in run also checks that the frame's
// buffer itself reaches the owner (received data never copied).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "bench/bench_check.h"
#include "bench/cm_bench_rig.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

constexpr uint16_t kCid = 0x0040;
constexpr uint16_t kFrame = 100;

std::atomic<const void *> s_lastData{nullptr};
std::atomic<uint64_t> s_upCount{0};

void sink(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (cls == CLASS_L2CAP) {
            l2caFreePrim(payload);
            continue;
        }
        if (cls == CM_PRIM && *(const PrimType *)payload == CM_L2CA_DATA_IND)
            s_lastData.store(((const CmL2caDataInd *)payload)->data, std::memory_order_relaxed);
        s_upCount.fetch_add(1, std::memory_order_relaxed);
        if (cls == CM_PRIM)
            cmFreeUpstreamPrim(cls, payload);
        pfree(payload);
    }
}

struct Rig : CmBenchRig<sink> {
    Rig()
    {
        l2CaConnection *slot = &cmData->l2caVar.connectVar[0];
        slot->state = l2capConnected_s;
        slot->cid = kCid;
        slot->psm = 25;
        slot->remotePsm = 25;
        slot->owner = avQueue;
    }
};

void BM_FramesIn(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        auto *ind = (L2caDataReadInd *)sched_zalloc(sizeof(L2caDataReadInd));
        ind->type = L2CA_DATAREAD_IND;
        ind->queue = cmQueue;
        ind->cid = kCid;
        ind->psm = 25;
        ind->length = kFrame;
        auto *d = (uint8_t *)sched_alloc(kFrame);
        memset(d, 0x5A, kFrame);
        ind->data = d;
        Rig::toCm(CLASS_L2CAP, ind);
        if (s_lastData.load(std::memory_order_relaxed) != d) {
            benchcheck::fail(state, "the owner did not get the frame's own buffer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesIn);

void BM_FramesOut(benchmark::State &state)
{
    Rig rig;
    uint64_t before = s_upCount.load();
    for (auto _ : state) {
        auto *d = (uint8_t *)sched_alloc(kFrame);
        memset(d, 0xA5, kFrame);
        Rig::toCm(CM_PRIM, cmBuildL2caDataReq(kCid, kFrame, d));
        auto *cfm = (L2caDataWriteCfm *)sched_zalloc(sizeof(L2caDataWriteCfm));
        cfm->type = L2CA_DATAWRITE_CFM;
        cfm->queue = cmQueue;
        cfm->cid = kCid;
        cfm->length = kFrame;
        Rig::toCm(CLASS_L2CAP, cfm);
    }
    if (s_upCount.load() - before != (uint64_t)state.iterations())
        benchcheck::fail(state, "a write went unconfirmed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesOut);

} // namespace

HU_BENCHMARK_MAIN()
