// Input: the attribute answers of a plain serial connect's name reads, as
// records of {u8 length, u8 result, length bytes}, one per record found (at
// most 8). Each answer reaches the SPP manager in a buffer of exactly its
// size, so a read past it is caught by AddressSanitizer; every name handed
// to the application must be terminated within its 41 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_prim.h"
#include "drivers/profile_managers/connection_manager/cm_sdc_prim.h"
#include "profiles/spp_inst.h"

namespace {

// Messages the SPP manager sent to the application, in order of arrival. They are owned here until
// drainUp frees them.
std::vector<std::pair<MsgClass, void *>> g_up;

// Stands in for the other tasks. Only messages for the application queue are kept; the rest are
// freed unanswered, so the fuzzer itself must post the replies the manager waits for.
void sink(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *p;
    while (sched_take_message(self, &cls, &p)) {
        if (self == sppAppQueue) {
            g_up.push_back({cls, p});
        } else if (cls == CM_PRIM) {
            cmFreeDownPrim(p);
        } else {
            pfree(p);
        }
    }
}

void registerAll(uint16_t inst)
{
    // Only the SPP task gets its real init, handler and deinit. Every other queue still needs a
    // handler, so that what SPP posts to it is taken and freed.
    for (const DovraTask &t : dovra_task_table) {
        bool spp = t.init == sppTaskInit;
        sched_register_task(t.queue, spp ? t.deinit : nullptr, spp ? t.init : nullptr, spp ? t.handler : sink, inst);
    }
}

template <typename T> T *up(PrimType t)
{
    // Zeroed memory matters: callers set only the fields they need, so an empty answer goes out
    // with null data and length 0.
    T *m = (T *)sched_zalloc(sizeof(T));
    m->type = t;
    return m;
}

void drainUp()
{
    for (auto &m : g_up) {
        if (m.first == SPP_PRIM && *(PrimType *)m.second == SPP_SERVICE_NAME_IND) {
            auto *n = (SppServiceNameInd *)m.second;
            for (uint16_t i = 0; i < n->count; i++)
                if (memchr(n->entries[i].name, 0, SPP_REMOTE_NAME_MAX + 1) == nullptr)
                    abort();
        }
        // Must come before pfree, since it still works on the message that pfree releases.
        if (m.first == SPP_PRIM)
            sppFreePrim(m.second);
        pfree(m.second);
    }
    g_up.clear();
}

SchedInstance *start()
{
    sched_set_task_table(registerAll);
    SchedInstance *s = init_sched(0);
    // Lets the task's init finish before the registration confirm is posted by hand, as sink never
    // answers a request.
    sched_run_until_idle(1000);
    auto *c = up<CmRegisterCfm>(CM_REGISTER_CFM);
    c->serverChannel = 3;
    sched_post_message(sppQueue, CM_PRIM, c);
    sched_run_until_idle(1000);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One scheduler serves all inputs in the process, so manager state carries over from one input
    // to the next.
    static SchedInstance *s = start();
    (void)s;
    const BdAddr phone = {0x112233, 0x44, 0x5566};
    sched_post_message(sppQueue, SPP_PRIM, sppBuildConnectReq(sppAppQueue, phone, 0, 0, nullptr, nullptr, 0));

    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> answers;
    size_t at = 0;
    while (at + 2 <= size && answers.size() < 8) {
        size_t n = data[at];
        uint8_t result = data[at + 1];
        at += 2;
        // Clips a length that runs past the input: bytes 05 00 41 42 ask for five, two remain, so
        // the answer is 41 42 with result 0.
        n = n < size - at ? n : size - at;
        answers.push_back({result, std::vector<uint8_t>(data + at, data + at + n)});
        at += n;
    }
    // Input shorter than a record header still runs the path, with one found record and an empty
    // answer.
    if (answers.empty())
        answers.push_back({0, {}});

    auto *ind = up<CmSdcSearchInd>(CM_SDC_SEARCH_IND);
    ind->count = (uint16_t)answers.size();
    ind->handles = (uint32_t *)sched_alloc(4 * answers.size());
    for (size_t i = 0; i < answers.size(); i++)
        ind->handles[i] = 0x10000 + (uint32_t)i;
    sched_post_message(sppQueue, CM_PRIM, ind);
    // Everything is queued before the scheduler runs, so the order posted is the order handled:
    // connect, found handles, search end, one answer per handle, close.
    sched_post_message(sppQueue, CM_PRIM, up<CmSdcSearchCfm>(CM_SDC_SEARCH_CFM));
    for (auto &a : answers) {
        auto *m = up<CmSdcRfcSearchInd>(CM_SDC_RFC_SEARCH_IND);
        m->result = a.first;
        if (!a.second.empty()) {
            m->data = (uint8_t *)sched_alloc(a.second.size());
            memcpy(m->data, a.second.data(), a.second.size());
            m->length = (uint16_t)a.second.size();
        }
        sched_post_message(sppQueue, CM_PRIM, m);
    }
    sched_post_message(sppQueue, CM_PRIM, up<CmSdcCloseInd>(CM_SDC_CLOSE_IND));
    sched_run_until_idle(1000);
    // Decline, so the next input starts from Idle again.
    sched_post_message(sppQueue, SPP_PRIM, sppBuildServiceNameRes(0, 0));
    // Runs the decline before draining, so messages it causes are freed with this input too.
    sched_run_until_idle(1000);
    drainUp();
    return 0;
}
