/*
 * Plays a fuzz input into L2CAP one call at a time on a single scheduler instance. The entry
 * points build a primitive or a packet, hand it to L2CAP and run the scheduler, so one call's
 * effects are worked off before the next. Two sinks take the places of the device manager and the
 * users: they consume what L2CAP posts, answer connection and configuration indications, and keep
 * copies of access requests until answer_access replies. The instance, the clock and those copies
 * are shared state, so start comes before the other calls and stop ends the round.
 */
#include "l2cap_fuzz_rig.h"

#include <cstring>
#include <vector>

#include "core/task_table.h"
#include "l2cap_test_table.h"
#include "platform/android_log.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_adapter.h"
#include "stack/l2cap/l2cap_core.h"
#include "stack/l2cap/l2cap_dm_entry.h"
#include "stack/l2cap/l2cap_lib.h"
#include "stack/l2cap/l2cap_router.h"
#include "stack/l2cap/l2cap_task.h"

namespace l2fuzz {

namespace {

// Counts microseconds, because advance_ms adds 1000 for each millisecond.
uint32_t s_now = 1000;
SchedInstance *s_inst = nullptr;
// Holds copies, because dm_sink releases each primitive before it returns.
std::vector<DmSmAccessReq> s_access;

uint32_t clock_fn() { return s_now; }

int drop_acl(uint16_t, uint16_t, MsgBlock *) { return 0; }

void dm_sink(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p) || !p)
        return;
    if (cls == CLASS_DM && *static_cast<PrimType *>(p) == DM_SM_ACCESS_REQ)
        s_access.push_back(*static_cast<DmSmAccessReq *>(p));
    if (cls == CLASS_DM)
        dmFreeDownPrim(p);
    else
        pfree(p);
}

// Acts as a user that accepts: a connection indication gets result 0 and at once a configuration
// request with an MTU of 100.
void user_sink(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p) || !p)
        return;
    if (cls != CLASS_L2CAP) {
        pfree(p);
        return;
    }
    PrimType type = *static_cast<PrimType *>(p);
    if (type == L2CA_CONNECT_IND) {
        auto *ind = static_cast<L2caConnectInd *>(p);
        l2caSendConnectRes(ind->cid, ind->identifier, 0);
        l2caSendConfigReq(ind->cid, L2CA_OPT_MTU, 100, nullptr, 0, 0);
    } else if (type == L2CA_CONFIG_IND) {
        auto *ind = static_cast<L2caConfigInd *>(p);
        l2caSendConfigRes(ind->cid, ind->identifier, 0, nullptr, 0, 0);
    }
    // Here the block chain goes first, since its pointer sits inside the indication. The return
    // keeps the indication from reaching l2caFreePrim a second time.
    if (type == L2CA_DATAREAD_IND && t != cmQueue) {
        auto *ind = static_cast<L2caDataReadInd *>(p);
        msgBlockFreeChain(static_cast<MsgBlock *>(ind->data));
        pfree(ind);
        return;
    }
    l2caFreePrim(p);
}

void table(uint16_t instance) { l2capTestTable(instance, dm_sink, user_sink); }

void post_dm(void *p)
{
    sched_post_message(l2capDmQueue, CLASS_DM, p);
    run();
}

} // namespace

void run() { sched_run_until_idle(100000); }

void advance_ms(uint32_t ms)
{
    // The arithmetic wraps modulo 2^32: 4294968 ms moves the clock by only 704.
    s_now += ms * 1000u;
    run();
}

void start(uint16_t aclLength, uint16_t buffers)
{
    s_now = 1000;
    s_access.clear();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    // The clock and the task table are in place before init_sched creates the instance.
    sched_set_clock(clock_fn);
    sched_set_task_table(table);
    s_inst = init_sched(0);
    l2capSetAclSender(drop_acl);
    run();
    auto *p = static_cast<DmL2capBufferInd *>(sched_zalloc(sizeof(DmL2capBufferInd)));
    p->type = DM_L2CAP_BUFFER_IND;
    p->aclLength = aclLength;
    p->aclCount = buffers;
    post_dm(p);
    l2caSendRegisterReq(1, sdpQueue);
    l2caSendRegisterReq(3, cmQueue);
    run();
}

void stop()
{
    sched_deinit_tasks(s_inst);
    sched_free(s_inst);
    s_inst = nullptr;
    l2capSetAclSender(nullptr);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
}

void link_up(uint16_t handle, uint32_t lap)
{
    auto *p = static_cast<DmL2capAclOpenedInd *>(sched_zalloc(sizeof(DmL2capAclOpenedInd)));
    p->type = DM_L2CAP_ACL_OPENED_IND;
    p->handle = handle;
    p->addr = BdAddr{lap, 0x5E, 0x1A2B};
    l2capDmAclOpenedHandler(p);
    run();
}

void acl(uint16_t handleWord, const uint8_t *bytes, uint16_t length)
{
    auto *ind = static_cast<HciAclDataInd *>(sched_zalloc(sizeof(HciAclDataInd)));
    ind->handleWord = handleWord;
    ind->block = msgBlockNew(length);
    // With length 0 the caller may pass a null pointer, which memcpy must not be given.
    if (length)
        std::memcpy(ind->block->data, bytes, length);
    l2capAclPacketIn(ind);
    run();
}

void completed(uint16_t handle, uint16_t count)
{
    auto *p = static_cast<DmL2capCompletedPacketsInd *>(sched_zalloc(sizeof(DmL2capCompletedPacketsInd)));
    p->type = DM_L2CAP_COMPLETED_PACKETS_IND;
    p->count = 1;
    // Room for 16 pairs, of which one is filled; count tells the reader to stop there.
    p->blocks[0] = static_cast<HciEvCompletedPair *>(sched_zalloc(sizeof(HciEvCompletedPair) * 16));
    p->blocks[0][0] = {handle, count};
    post_dm(p);
}

void answer_access(uint8_t status)
{
    std::vector<DmSmAccessReq> reqs;
    // post_dm runs the scheduler, and dm_sink may then append to s_access. The swap keeps the
    // loop's vector unchanged, and newer requests wait for the next call.
    reqs.swap(s_access);
    for (const DmSmAccessReq &r : reqs) {
        auto *p = static_cast<DmSmAccessCfm *>(sched_zalloc(sizeof(DmSmAccessCfm)));
        p->type = DM_SM_ACCESS_CFM;
        p->addr = r.addr;
        p->status = status;
        p->context[0] = r.context[0];
        p->context[1] = r.context[1];
        post_dm(p);
    }
}

} // namespace l2fuzz
