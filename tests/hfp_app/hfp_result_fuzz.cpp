// Input: records for the hands-free application once a phone is connected,
// each {kind byte, ...}: kind % 5 is
//   0 a result unit {length, bytes}, handed over NUL-terminated as the
//     manager hands it (the seeds carry units with and without CR LF);
//   1 a call-list entry {index, status, number length, number bytes, type
//     length, type bytes}, each text in a buffer of exactly its length with
//     no terminator;
//   2 an indicator {value, name length, name};
//   3 time passing {tenths of a second};
//   4 a call command {which}.
// Every text the application reads must stay within its own bytes; the
// instance, the AT queue and every message must be freed at the end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "apps/hfp_app.h"
#include "apps/hfp_inst.h"
#include "core/command_channel.h"
#include "core/indications.h"
#include "core/service_globals.h"
#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "fuzz_root.h"
#include "platform/android_log.h"
#include "profiles/hf_prim.h"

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
        if (cls == HF_PRIM)
            hfFreePrimMembers(p);
        pfree(p);
    }
}

void register_all(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &hfpAppQueue)
            sched_register_task(t.queue, StkHfpDeinit, StkHfpInit, StkHfpHandler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, sink, instance);
    }
}

void no_exit(int) {}
void no_sleep(unsigned) {}

void run()
{
    sched_run_until_idle(10000);
}

void advance_ms(uint32_t ms)
{
    while (ms > 0) {
        uint32_t step = ms > 100 ? 100 : ms;
        s_now += step * 1000;
        ms -= step;
        run();
    }
}

void post(void *m)
{
    sched_post_message(hfpAppQueue, HF_PRIM, m);
    run();
}

// Copies `n` bytes into a buffer of exactly that size (null when empty).
char *exact(const uint8_t *p, size_t n)
{
    if (n == 0)
        return nullptr;
    char *t = static_cast<char *>(sched_alloc(n));
    memcpy(t, p, n);
    return t;
}

struct Reader {
    const uint8_t *p;
    size_t left;
    bool byte(uint8_t *out)
    {
        if (!left)
            return false;
        *out = *p++;
        left--;
        return true;
    }
    size_t take(size_t want, const uint8_t **at)
    {
        size_t n = want < left ? want : left;
        *at = p;
        p += n;
        left -= n;
        return n;
    }
};

void command(uint8_t which)
{
    switch (which % 10) {
    case 0: hfp_Dail("5551234", 7); break;
    case 1: hfp_AcceptIncoming(); break;
    case 2: hfp_HangUp(); break;
    case 3: hfp_HangUpWait(); break;
    case 4: hfp_HangUpCurAcceptWait(); break;
    case 5: hfp_HoldCurAcceptWait(); break;
    case 6: hfp_TransmitDTMFCode('5'); break;
    case 7: hfp_Transfer(); break;
    case 8: hfp_TransferBack(); break;
    default: cind_sender(); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL + 1);
    set_ptmfs_fd(-1);
    set_carplay_ptmfs_fd(-1);
    init_at_tables();
    if (!shared_state_page)
        shared_state_page_create();
    g_bBtInitFlag = 1;
    hfp_set_exit(no_exit);
    hfp_set_sleep(no_sleep);
    sched_set_clock(fuzz_clock);
    sched_set_task_table(register_all);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    ind_state_reset();
    g_phonetype = 0;
    s_now = 1000;
    SchedInstance *sched = static_cast<SchedInstance *>(init_sched(0));
    run();
    auto *c = primNew<HfServiceConnectInd>(HF_SERVICE_CONNECT_IND);
    c->result = HF_CONNECT_OK;
    c->addr = BdAddr{0x33AABB, 0x22, 0x0011};
    c->role = HF_ROLE_HF;
    post(c);
    advance_ms(200);

    Reader in{data, size};
    uint8_t kind;
    while (in.byte(&kind)) {
        const uint8_t *at;
        uint8_t a = 0, b = 0, n = 0;
        switch (kind % 5) {
        case 0: {
            if (!in.byte(&n))
                break;
            size_t len = in.take(n, &at);
            auto *m = primNew<HfAtCmdInd>(HF_AT_CMD_IND);
            m->text = static_cast<char *>(sched_alloc(len + 1));
            memcpy(m->text, at, len);
            m->text[len] = 0;
            m->length = (uint16_t)len;
            m->role = (uint8_t)(kind >> 4) & 3;
            post(m);
            break;
        }
        case 1: {
            if (!in.byte(&a) || !in.byte(&b) || !in.byte(&n))
                break;
            auto *m = primNew<HfClccInd>(HF_CLCC_IND);
            m->index = a;
            m->status = b;
            size_t len = in.take(n, &at);
            m->number = exact(at, len);
            m->numberLength = (uint32_t)len;
            uint8_t tn = 0;
            if (in.byte(&tn)) {
                len = in.take(tn, &at);
                m->typeText = exact(at, len);
                m->typeLength = (uint32_t)len;
            }
            post(m);
            break;
        }
        case 2: {
            if (!in.byte(&a) || !in.byte(&n))
                break;
            auto *m = primNew<HfCievInd>(HF_CIEV_IND);
            size_t len = in.take(n, &at);
            memcpy(m->name, at, len < sizeof m->name ? len : sizeof m->name);
            m->value = a;
            post(m);
            break;
        }
        case 3:
            if (in.byte(&a))
                advance_ms(100u * a);
            break;
        default:
            if (in.byte(&a))
                command(a);
            run();
            break;
        }
    }
    advance_ms(20000);
    sched_deinit_tasks(sched);
    sched_free(sched);
    return 0;
}
