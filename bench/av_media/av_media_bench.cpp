// Media packets in through the AV manager beside the connection manager's
// own data path, in one run on the same 672-byte packets: the real CM and AV
// tasks between sinks that free what reaches them. CM path: a frame from
// L2CAP to the channel's owner as CM_L2CA_DATA_IND. AV path: the same frame
// on a streaming stream's media channel, through the AV manager to the
// application as AV_MEDIA_PACKET_IND. Counters: packets per second of each
// path and the AV path's fastest batch over the CM path's. Goal: the manager adds at
// most 20 % to the CM path (ratio at most 1.2). Checks: every packet reaches
// the sink, and the AV path hands up the frame's own buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "bench/bench_check.h"
#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "profiles/av_inst.h"
#include "stack/hci/vendor_cmd_task.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

constexpr uint16_t kCmCid = 0x0040;     // owned by the sink
constexpr uint16_t kMediaCid = 0x0041;  // owned by the AV manager
constexpr uint16_t kSigCid = 0x0042;
constexpr uint16_t kPacket = 672;
constexpr int kBatch = 500;
constexpr int kRounds = 4;  // alternating batches per iteration
constexpr double kGoalRatio = 1.2;

const void *s_lastData = nullptr;
uint64_t s_delivered = 0;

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
        if (cls == CLASS_VENDOR || cls == CLASS_VENDOR2) {
            pfree(((VendorCmdMsg *)payload)->data);
            pfree(payload);
            continue;
        }
        PrimType type = *(const PrimType *)payload;
        if (cls == CM_PRIM && type == CM_L2CA_DATA_IND) {
            s_lastData = ((const CmL2caDataInd *)payload)->data;
            s_delivered++;
        } else if (cls == AV_PRIM && type == AV_MEDIA_PACKET_IND) {
            s_lastData = ((const AvMediaPacketInd *)payload)->packet;
            s_delivered++;
        }
        if (cls == AV_PRIM) {
            avFreePrim(payload);
            continue;
        }
        if (cls == CM_PRIM && type >= CM_UPSTREAM_FIRST)
            cmFreeUpstreamPrim(cls, payload);
        else if (cls == CM_PRIM)
            cmFreeDownPrim(payload), payload = nullptr;
        if (payload)
            pfree(payload);
    }
}

void table(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &cmQueue || t.queue == &avQueue)
            sched_register_task(t.queue, t.deinit, t.init, t.handler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, sink, inst);
    }
}

struct Rig {
    SchedInstance *inst;
    Rig()
    {
        sched_set_task_table(table);
        inst = init_sched(0);
        sched_run_until_idle(10000);
        // Two connected channels in the CM: one the sink's, one the manager's media channel.
        l2CaConnection *own = &cmData->l2caVar.connectVar[0];
        own->state = l2capConnected_s;
        own->cid = kCmCid;
        own->psm = 25;
        own->remotePsm = 25;
        own->owner = a2dpAppQueue;
        l2CaConnection *media = &cmData->l2caVar.connectVar[1];
        *media = *own;
        media->cid = kMediaCid;
        media->owner = avQueue;
        // The manager ready with one connection and a streaming stream on it.
        AvInstance *av = avInst;
        av->state = AV_STATE_READY;
        av->appQueue = a2dpAppQueue;
        av->connections[0].state = AV_CONN_CONNECTED;
        av->connections[0].cid = kSigCid;
        av->connections[0].mtu = AV_MAX_MTU;
        av->streams[0].state = AV_STREAM_STREAMING;
        av->streams[0].mediaCid = kMediaCid;
        av->streams[0].mediaMtu = AV_MAX_MTU;
    }
    ~Rig()
    {
        sched_deinit_tasks(inst);
        sched_free(inst);
    }
    // One frame up from L2CAP on the channel; true when the sink got its own buffer.
    static bool frameIn(uint16_t cid)
    {
        auto *ind = (L2caDataReadInd *)sched_zalloc(sizeof(L2caDataReadInd));
        ind->type = L2CA_DATAREAD_IND;
        ind->queue = cmQueue;
        ind->cid = cid;
        ind->psm = 25;
        ind->length = kPacket;
        auto *d = (uint8_t *)sched_alloc(kPacket);
        d[0] = 0x80;
        d[1] = 0x60;
        memset(d + 2, 0x5A, kPacket - 2);
        ind->data = d;
        sched_post_message(cmQueue, CLASS_L2CAP, ind);
        sched_run_until_idle(100);
        return s_lastData == d;
    }
};

double seconds_for(uint16_t cid, bool *uncopied)
{
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; i++)
        if (!Rig::frameIn(cid))
            *uncopied = false;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MediaPacketsIn(benchmark::State &state)
{
    Rig rig;
    double cmTime = 0, avTime = 0;
    // The goal compares each path's fastest batch: a busy machine slows
    // single batches of either path, and sums would carry that noise.
    double cmBest = 1e9, avBest = 1e9;
    uint64_t packets = 0;
    bool cmOwn = true, avOwn = true;
    s_delivered = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; r++) {
            double cm = seconds_for(kCmCid, &cmOwn);
            double av = seconds_for(kMediaCid, &avOwn);
            cmTime += cm;
            avTime += av;
            cmBest = std::min(cmBest, cm);
            avBest = std::min(avBest, av);
            packets += kBatch;
        }
    }
    if (s_delivered != 2 * packets) {
        benchcheck::fail(state, "a packet did not reach the sink");
        return;
    }
    if (!avOwn || !cmOwn) {
        benchcheck::fail(state, "the sink did not get the frame's own buffer");
        return;
    }
    double ratio = avBest / cmBest;
    state.counters["cm_packets_per_s"] = (double)packets / cmTime;
    state.counters["av_packets_per_s"] = (double)packets / avTime;
    state.counters["av_over_cm"] = ratio;
    state.SetItemsProcessed((int64_t)packets);
    benchcheck::goal(state, ratio <= kGoalRatio, "the AV manager adds more than 20 % to the CM's data path");
}
BENCHMARK(BM_MediaPacketsIn)->Unit(benchmark::kMillisecond);

} // namespace

HU_BENCHMARK_MAIN()
