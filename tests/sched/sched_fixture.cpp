/*
 * Puts a scheduler with 31 recording tasks in place around each test. SetUp clears the shared
 * state, installs the log hook, test clock and task table, then creates the instance; every task's
 * handler is one dispatcher that picks the test's override or the recording handler. Records and
 * log lines have a mutex each, because posts, handlers and checks may run on different threads.
 */
#include "sched_fixture.h"

#include <cstring>

#include "platform/android_log.h"

namespace schedtest {

QueueId g_queues[kTasks];
Record g_rec;
SchedTaskFn g_handlerOverride[kTasks];
std::atomic<uint32_t> g_now{0};

namespace {

std::mutex s_logMu;
std::vector<std::string> s_log;

void log_hook(int, const char *, const char *text)
{
    std::lock_guard<std::mutex> l(s_logMu);
    s_log.emplace_back(text);
}

void rec_init(void **inst)
{
    std::lock_guard<std::mutex> l(g_rec.mu);
    g_rec.inits.push_back(sched_running_task());
    *inst = sched_zalloc(8);
}

void rec_deinit(void **inst)
{
    std::lock_guard<std::mutex> l(g_rec.mu);
    g_rec.deinits.push_back(sched_running_task());
    pfree(*inst);
    *inst = nullptr;
}

void dispatch(void **inst)
{
    uint16_t t = sched_running_task();
    // The slot is looked up on each call, so a test can swap a handler after registration. The
    // range check keeps other task numbers from indexing past the array.
    SchedTaskFn f = t < kTasks ? g_handlerOverride[t] : nullptr;
    (f ? f : record_handler)(inst);
}

} // namespace

void record_handler(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    int got = sched_take_message(t, &cls, &p);
    std::lock_guard<std::mutex> l(g_rec.mu);
    g_rec.handlerCalls.push_back(t);
    if (got) {
        uint32_t v = 0;
        // A null payload is recorded as 0; any other must hold at least four bytes.
        if (p)
            memcpy(&v, p, sizeof(v));
        g_rec.taken.push_back(Taken{t, cls, v});
        pfree(p);
    }
}

// Tasks 1, 2, 5 and 12 have a deinit only, 8 and 9 neither, as in the
// service's table.
void table31(uint16_t instance)
{
    for (int i = 0; i < kTasks; ++i) {
        // Six tasks without an init leave 31 - 6 = 25 recorded inits, the number the loop
        // fixture's start() waits for.
        bool noInit = i == 1 || i == 2 || i == 5 || i == 8 || i == 9 || i == 12;
        bool noDeinit = i == 8 || i == 9;
        QueueId *var = &g_queues[i];
        if (i > kSppFirst && i < kSppFirst + kSppCount)
            var = nullptr;   // SPP instances 1-3: their ids are discarded
        sched_register_task(var, noDeinit ? nullptr : rec_deinit, noInit ? nullptr : rec_init, dispatch,
                            instance);
    }
}

void *word(uint32_t v)
{
    void *p = sched_alloc(sizeof(v));
    memcpy(p, &v, sizeof(v));
    return p;
}

uint32_t test_clock()
{
    return g_now.load();
}

std::vector<std::string> log_lines()
{
    std::lock_guard<std::mutex> l(s_logMu);
    return s_log;
}

void log_clear()
{
    std::lock_guard<std::mutex> l(s_logMu);
    s_log.clear();
}

void SchedTest::SetUp()
{
    for (auto &q : g_queues)
        q = QUEUE_ID_NONE;
    for (auto &h : g_handlerOverride)
        h = nullptr;
    {
        std::lock_guard<std::mutex> l(g_rec.mu);
        g_rec.inits.clear();
        g_rec.deinits.clear();
        g_rec.handlerCalls.clear();
        g_rec.taken.clear();
    }
    log_clear();
    plat_log_set_hook(log_hook);
    g_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table31);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
}

void SchedTest::TearDown()
{
    // Tasks are deinitialised while their instance still exists; clock, table and log hook stay
    // installed until it is freed.
    sched_deinit_tasks(inst_);
    sched_free(inst_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    plat_log_set_hook(nullptr);
}

} // namespace schedtest
