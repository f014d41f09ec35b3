// Arbitrary configuration options, continued or not, through the CM's
// L2CAP dispatch (L2caConfigInd, with confirms between them) on channels
// being accepted, connected out and up. Every answer is checked as it goes
// down: result 0-3 and whole options within the answer's length. Input:
// records of a kind byte, a length byte and that many bytes; the options of
// an indication are a buffer of exactly their length, so a read past them
// is seen by the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_l2ca.h"
#include "drivers/profile_managers/connection_manager/cm_pending.h"
#include "drivers/scheduler/sched.h"
#include "platform/android_log.h"
#include "stack/dm/dm_lib.h"
#include "stack/l2cap/l2cap_lib.h"

namespace {

// Each input gets its own CM with three hand-filled channel slots. Records become L2CAP prims that
// dispatch hands straight to the CM's handler, without going through its queue. What the CM sends
// in return lands in task queues, where drain passes configuration answers to check and frees
// every message by its class. The scheduler outlives the input, the CM does not.
uint32_t s_now = 1000;
uint32_t fuzz_clock() { return s_now; }

// The first three belong to slots 0 to 2; 0x77 matches no slot, so it stands for an unknown
// channel.
constexpr uint16_t kCids[] = {0x40, 0x41, 0x42, 0x77};

void check(const L2caConfigRes *res)
{
    if (res->result > 3 || res->optionsLength > 24 || (res->optionsLength != 0) != (res->options != nullptr))
        abort();
    // Result 3 may carry a bare option type with no length byte, such as {4}, which the walk below
    // would take for a truncated header.
    if (res->result == 3) {
        if (res->optionsLength > 1)
            abort();
        return;
    }
    uint16_t at = 0;
    // {1, 2, 0xA0, 2} moves at from 0 to 4, the full length. An option claiming more bytes than
    // remain pushes at past the end and fails the last comparison.
    while (at < res->optionsLength) {
        if (res->optionsLength - at < 2)
            abort();
        at += 2 + res->options[at + 1];
    }
    if (at != res->optionsLength)
        abort();
}

void drain(void **)
{
    uint16_t q = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(q, &cls, &p))
        return;
    if (cls == CLASS_DM) {
        dmFreeDownPrim(p);
    } else if (cls == CLASS_L2CAP) {
        // The answer has to be checked before l2caFreePrim, as check reads its options.
        if (*static_cast<const PrimType *>(p) == L2CA_CONFIG_RES)
            check(static_cast<const L2caConfigRes *>(p));
        l2caFreePrim(p);
    } else if (q == cmQueue) {
        cmFreeDownPrim(p);
    } else {
        cmFreeUpstreamPrim(cls, p);
        pfree(p);
    }
}

void table(uint16_t instance)
{
    for (QueueId *q : {&dmQueue, &cmQueue, &scQueue, &sdQueue, &avQueue, &l2capRouterQueue})
        sched_register_task(q, nullptr, nullptr, drain, instance);
}

void dispatch(CmData *cm, void *prim)
{
    cm->recvMsgP = prim;
    cmL2capEventDispatch(cm);
    // Frees what the handler left in recvMsgP, which need not be prim any more.
    pfree(cm->recvMsgP);
    cm->recvMsgP = nullptr;
}

void slot(CmData *cm, int i, uint32_t state, uint16_t remotePsm)
{
    l2CaConnection &s = cm->l2caVar.connectVar[i];
    s.state = state;
    s.cid = kCids[i];
    s.psm = 25;
    s.remotePsm = remotePsm;
    s.owner = avQueue;
    s.addr = BdAddr{0x123456, 0x5E, 0x1A2B};
    s.mtu = 672;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
        sched_set_clock(fuzz_clock);
        sched_set_task_table(table);
        init_sched(0);
        ready = true;
    }
    CmData *cm = static_cast<CmData *>(sched_alloc(sizeof(CmData)));
    cmDataInit(cm);
    cm->globalState = idle_s;
    cm->dmLockHeld = 0;
    cm->serviceLockHeld = 1;
    cm->version = 6;
    cmData = cm;
    slot(cm, 0, l2capConnectAccept_s, CM_L2CA_PSM_NONE);
    slot(cm, 1, l2capConnect_s, 25);
    slot(cm, 2, l2capConnected_s, 25);
    // The low bit of the first byte, which is also the first record's kind, makes slot 0 or 1 the
    // connection in progress, never the connected slot 2.
    cm->l2caVar.connectPtr = &cm->l2caVar.connectVar[data && size ? data[0] & 1 : 0];
    cm->l2caVar.peerUncounted = 1;
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t kind = data[i];
        size_t n = data[i + 1];
        i += 2;
        // An overlong last record is cut to the bytes left and still runs.
        if (n > size - i)
            n = size - i;
        // Bits 1 and 2 pick the channel and bit 3 a confirm: 0x0A is a confirm for 0x41.
        uint16_t cid = kCids[(kind >> 1) & 3];
        if (kind & 0x08) {
            auto *c = static_cast<L2caConfigCfm *>(sched_zalloc(sizeof(L2caConfigCfm)));
            c->type = L2CA_CONFIG_CFM;
            c->cid = cid;
            c->result = n ? data[i] & 1 : 0;
            c->more = (kind >> 4) & 1;
            dispatch(cm, c);
        } else {
            auto *p = static_cast<L2caConfigInd *>(sched_zalloc(sizeof(L2caConfigInd)));
            p->type = L2CA_CONFIG_IND;
            p->cid = cid;
            p->identifier = kind;
            p->more = kind & 1;
            p->optionsLength = (uint16_t)n;
            // An empty indication keeps the null options from the zeroed allocation.
            if (n) {
                p->options = static_cast<uint8_t *>(sched_alloc(n));
                memcpy(p->options, data + i, n);
            }
            dispatch(cm, p);
        }
        i += n;
        sched_run_until_idle(1000);
    }
    cmL2caDeinit(cm);
    cmData = nullptr;
    pfree(cm);
    // Lets drain take messages still queued, so they don't reach the next input.
    sched_run_until_idle(1000);
    return 0;
}
