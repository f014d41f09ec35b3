// RFCOMM frames through the connection manager on a fake lower layer: the
// real CM task between sinks that free what reaches them, on one credit-based
// connection. In: a frame from RFCOMM up to the owner as CM_DATA_IND and the
// owner's CM_DATA_RES (credits go back every 12). Out: the owner's
// CM_DATA_REQ down to RFCOMM and its write confirm up as CM_DATA_CFM.
// Counter: items_per_second, frames each way. Goal: at least 200,000
// frames/s each way. The in run also checks that the frame's buffer itself
// reaches the owner (received data never copied).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "bench/bench_check.h"
#include "bench/cm_bench_rig.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc.h"
#include "stack/common/msg_block.h"
#include "stack/rfcomm/rfc_lib.h"
#include "stack/rfcomm/rfc_prim.h"

namespace {

constexpr uint8_t kMux = 1;
constexpr uint8_t kChannel = 2;
constexpr uint16_t kFrame = 100;

std::atomic<const void *> s_lastData{nullptr};
std::atomic<uint64_t> s_upCount{0};

void sink(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (cls == CLASS_RFCOMM) {
            rfcFreePrim(payload);
            continue;
        }
        if (cls == CM_PRIM && *(const PrimType *)payload == CM_DATA_IND) {
            const MsgBlock *b = ((const CmDataInd *)payload)->data;
            s_lastData.store(b ? b->data : nullptr, std::memory_order_relaxed);
        }
        s_upCount.fetch_add(1, std::memory_order_relaxed);
        cmFreeUpstreamPrim(cls, payload);
        pfree(payload);
    }
}

struct Rig : CmBenchRig<sink> {
    theLogicalLink *slot;
    Rig()
    {
        slot = &cmData->rfcVar.connectionVar[0];
        slot->state = rfcConnected_s;
        slot->linkId = kMux;
        slot->serverChannel = kChannel;
        slot->owner = sppQueue;
        slot->creditFlow = 1;
        slot->peerCredits = 0xFFFF;
    }
};

void BM_FramesIn(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state) {
        auto *ind = (RfcDataReadInd *)sched_zalloc(sizeof(RfcDataReadInd));
        ind->type = RFC_DATAREAD_IND;
        ind->queue = cmQueue;
        ind->mux = kMux;
        ind->channel = kChannel;
        ind->length = kFrame;
        auto *d = (uint8_t *)sched_alloc(kFrame);
        memset(d, 0x5A, kFrame);
        ind->data = ind->data2 = d;
        Rig::toCm(CLASS_RFCOMM, ind);
        if (s_lastData.load(std::memory_order_relaxed) != d) {
            benchcheck::fail(state, "the owner did not get the frame's own buffer");
            break;
        }
        Rig::toCm(CM_PRIM, cmBuildDataRes(kMux, kChannel));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesIn);

void BM_FramesOut(benchmark::State &state)
{
    Rig rig;
    uint64_t before = s_upCount.load();
    for (auto _ : state) {
        rig.slot->peerCredits = 0xFFFF;
        auto *d = (uint8_t *)sched_alloc(kFrame);
        memset(d, 0xA5, kFrame);
        Rig::toCm(CM_PRIM, cmBuildDataReq(kMux, kChannel, kFrame, d));
        auto *cfm = (RfcDataWriteCfm *)sched_zalloc(sizeof(RfcDataWriteCfm));
        cfm->type = RFC_DATAWRITE_CFM;
        cfm->queue = cmQueue;
        cfm->mux = kMux;
        cfm->channel = kChannel;
        Rig::toCm(CLASS_RFCOMM, cfm);
    }
    if (s_upCount.load() - before != (uint64_t)state.iterations())
        benchcheck::fail(state, "a write went unconfirmed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramesOut);

} // namespace

HU_BENCHMARK_MAIN()
