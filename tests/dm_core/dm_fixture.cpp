/*
 * Runs the device-manager tasks against a simulated controller, from raw H5 frames in the receive
 * ring to primitives recorded on two queues. An event is framed, put into the ring and announced
 * by an interrupt, and running the scheduler carries it up to the tasks. What the host sends is
 * read back from the transmit ring and acknowledged. Recorded primitives sit in file-level lists,
 * since the collecting handler is a plain function, and time stands still until a test advances
 * it.
 */
#include "dm_fixture.h"

#include <cstring>

#include "core/task_table.h"
#include "link_fixture.h"
#include "stack/dm/dm_core.h"
#include "stack/dm/dm_lib.h"
#include "stack/dm/dm_prim.h"
#include "stack/hci/hci_adapter.h"
#include "transport/bringup.h"
#include "transport/h5.h"
#include "transport/uart.h"

namespace dmtest {

QueueId g_userQueue = QUEUE_ID_NONE;
QueueId g_l2capQueue = QUEUE_ID_NONE;

namespace {

uint32_t s_now = 1000;
std::vector<Up> s_user;
std::vector<Up> s_l2cap;

uint32_t test_clock() { return s_now; }

void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (!sched_take_message(t, &cls, &p))
        return;
    (t == g_userQueue ? s_user : s_l2cap).push_back({cls, p});
}

void table(uint16_t instance)
{
    sched_register_task(&dmQueue, dmTaskDeinit, dmTaskInit, dmTaskHandler, instance);
    sched_register_task(&dmHciQueue, dmHciTaskDeinit, nullptr, dmHciTaskHandler, instance);
    sched_register_task(&dmAclQueue, dmAclTaskDeinit, nullptr, dmAclTaskHandler, instance);
    sched_register_task(&g_userQueue, nullptr, nullptr, collect, instance);
    sched_register_task(&g_l2capQueue, nullptr, nullptr, collect, instance);
}

void no_link_up() {}

void free_all(std::vector<Up> &v)
{
    // Freed with dmFreeUpPrim rather than pfree, because a primitive may hold pointers to further
    // blocks.
    for (Up &u : v)
        dmFreeUpPrim(u.prim);
    v.clear();
}

} // namespace

Bytes wire(const BdAddr &a)
{
    return {(uint8_t)a.lap, (uint8_t)(a.lap >> 8), (uint8_t)(a.lap >> 16), a.uap, (uint8_t)a.nap,
            (uint8_t)(a.nap >> 8)};
}

void put16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void DmTest::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    log_ = std::make_unique<LogCapture>();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    bringup_reset();
    // Process-start values of the device manager's globals.
    BT_Version = 2;
    dmConfigFlags = 1;
    dmCtrl = DmControllerState{0, 0, 0, 0, 0, 0, TIMER_ID_NONE, 0xFF, 1, 1, 0, 0, DM_PACKET_TYPES_START};
    dmL2capQueue = QUEUE_ID_NONE;
    // Each test starts at the same time; the clock-wrap test subtracts this 1000 in its
    // arithmetic.
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    uartRegisterInterrupts();
    h5_set_upper(nullptr, no_link_up);
    h5LinkInit();
    ctrlSeq_ = 0;
    hostNext_ = 0;
    run();
    auto feed = [](const Bytes &b) {
        uartRxRingPut(b.data(), (uint32_t)b.size());
        raise_bg_int1();
        sched_run_until_idle(10000);
    };
    feed(linktest::h5_frame(15, 0, 0, 0, {0x02, 0x7D}));
    feed(linktest::h5_frame(15, 0, 0, 0, {0x04, 0x7B}));
    H5Status st;
    h5_status(&st);
    ASSERT_EQ(st.state, H5_ACTIVE);
    // Discards and acknowledges what the host sent during link set-up, so a test's first
    // commands() shows only later traffic.
    commands();
}

void DmTest::TearDown()
{
    // A record the device manager has already dropped is no longer in its list, and remove_link()
    // then does nothing, so it is not freed twice.
    for (DmAclRecord *a : links_)
        remove_link(a);
    links_.clear();
    h5LinkClose();
    sched_deinit_tasks(inst_);
    // These two lists hold what no test collected and kept_ what was handed out; the swap in ups()
    // keeps them disjoint, so each primitive is freed once.
    free_all(s_user);
    free_all(s_l2cap);
    free_all(kept_);
    sched_free(inst_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    h5_set_upper(nullptr, nullptr);
    bringup_reset();
    log_.reset();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

void DmTest::run() { sched_run_until_idle(10000); }

void DmTest::advance_us(uint32_t us)
{
    s_now += us;
    run();
}

void DmTest::event(uint8_t code, const Bytes &params)
{
    Bytes e = {code, (uint8_t)params.size()};
    linktest::append(e, params);
    Bytes f = linktest::h5_frame(4, 1, ctrlSeq_, hostNext_, e);
    // H5 sequence numbers have three bits, so 7 is followed by 0.
    ctrlSeq_ = (uint8_t)((ctrlSeq_ + 1) & 7);
    uartRxRingPut(f.data(), (uint32_t)f.size());
    raise_bg_int1();
    run();
}

void DmTest::command_complete(uint16_t opcode, const Bytes &ret, uint8_t credits)
{
    Bytes p = {credits};
    put16(p, opcode);
    linktest::append(p, ret);
    event(0x0E, p);
}

void DmTest::command_status(uint16_t opcode, uint8_t status, uint8_t credits)
{
    // Status comes before credits here, while Command Complete starts with the credits.
    Bytes p = {status, credits};
    put16(p, opcode);
    event(0x0F, p);
}

std::vector<Bytes> DmTest::commands()
{
    Bytes all;
    uint8_t buf[4096];
    uint32_t n;
    while ((n = uartTxRingTake(buf, sizeof(buf))) > 0)
        all.insert(all.end(), buf, buf + n);
    std::vector<Bytes> out;
    bool acked = false;
    for (const linktest::Frame &f : linktest::h5_parse(all)) {
        if (!f.rel)
            continue;
        // A repeated frame carries an old number: it is not returned again, but still sets acked
        // so the host gets its acknowledgement.
        if (f.seq == hostNext_) {
            hostNext_ = (uint8_t)((hostNext_ + 1) & 7);
            if (f.type == 1)
                out.push_back(f.payload);
        }
        acked = true;
    }
    if (acked) {
        Bytes ack = linktest::h5_frame(0, 0, 0, hostNext_, {});
        uartRxRingPut(ack.data(), (uint32_t)ack.size());
        raise_bg_int1();
        run();
    }
    return out;
}

std::vector<Up> DmTest::ups()
{
    run();
    std::vector<Up> out;
    out.swap(s_user);
    // The copies share their pointers with the returned vector, so a test can read the primitives
    // until tear-down and must not free them.
    kept_.insert(kept_.end(), out.begin(), out.end());
    return out;
}

std::vector<Up> DmTest::l2cap_ups()
{
    run();
    std::vector<Up> out;
    out.swap(s_l2cap);
    kept_.insert(kept_.end(), out.begin(), out.end());
    return out;
}

void DmTest::register_user()
{
    dmSendRegisterReq(g_userQueue);
    run();
}

DmAclRecord *DmTest::add_link(const BdAddr &a, uint16_t handle)
{
    DmAclRecord *r = static_cast<DmAclRecord *>(sched_zalloc(sizeof(DmAclRecord)));
    r->addr = a;
    r->handle = handle;
    r->state = DM_ACL_CONNECTED;
    r->keyType = DM_KEY_NONE;
    r->pendingKeyType = DM_KEY_NONE;
    r->modeRetries = DM_ACL_MODE_RETRIES;
    r->next = dmAclList;
    dmAclList = r;
    links_.push_back(r);
    return r;
}

void DmTest::remove_link(DmAclRecord *acl)
{
    for (DmAclRecord **l = &dmAclList; *l; l = &(*l)->next) {
        if (*l == acl) {
            *l = acl->next;
            // The timers go before the record, since one firing later would work on freed memory.
            TimerId timers[4] = {acl->modeTimer, acl->tableTimer, acl->smEncTimer, acl->smRetryTimer};
            for (TimerId t : timers)
                if (t != TIMER_ID_NONE)
                    sched_cancel_timer(t, nullptr, nullptr);
            pfree(acl);
            return;
        }
    }
}

} // namespace dmtest
