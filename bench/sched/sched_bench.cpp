// Scheduler costs: a message from post to handler, a timed event added and
// cancelled, one background vector raised on another thread and run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "drivers/scheduler/sched.h"

namespace {

constexpr int kTasks = 31;
constexpr QueueId kTarget = 15;
QueueId s_queues[kTasks];
std::atomic<uint64_t> s_handled{0};
std::atomic<uint64_t> s_vectorRuns{0};

void take_handler(void **)
{
    void *p = nullptr;
    while (sched_take_message(sched_running_task(), nullptr, &p)) {
        s_handled.fetch_add(1, std::memory_order_release);
        break;
    }
}

void table(uint16_t instance)
{
    for (int i = 0; i < kTasks; ++i)
        sched_register_task(&s_queues[i], nullptr, nullptr, take_handler, instance);
}

void nop_timer(uint16_t, void *) {}

void vector1(SchedInstance *)
{
    s_vectorRuns.fetch_add(1, std::memory_order_release);
}

SchedInstance *setup()
{
    sched_set_task_table(table);
    s_handled = 0;
    s_vectorRuns = 0;
    return init_sched(0);
}

void teardown(SchedInstance *s)
{
    sched_deinit_tasks(s);
    sched_free(s);
    sched_set_task_table(nullptr);
}

// Same thread: post, then one pass over the 31 tasks hands it over.
void BM_PostToHandler(benchmark::State &state)
{
    SchedInstance *s = setup();
    for (auto _ : state) {
        sched_post_message(kTarget, CM_PRIM, nullptr);
        sched_run_until_idle(1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(s_handled.load()));
    teardown(s);
}
BENCHMARK(BM_PostToHandler);

// Another thread posts while the loop runs on its own thread; the time per
// iteration is the throughput cost of one message, drained at the end.
void BM_PostToHandlerCrossThread(benchmark::State &state)
{
    SchedInstance *s = setup();
    std::thread loop([] { sched(); });
    uint64_t posted = 0;
    for (auto _ : state) {
        sched_post_message(kTarget, CM_PRIM, nullptr);
        ++posted;
    }
    while (s_handled.load(std::memory_order_acquire) < posted)
        std::this_thread::yield();
    sched_stop();
    loop.join();
    state.SetItemsProcessed(static_cast<int64_t>(posted));
    teardown(s);
}
BENCHMARK(BM_PostToHandlerCrossThread)->UseRealTime();

void BM_TimerAddCancel(benchmark::State &state)
{
    SchedInstance *s = setup();
    // A few pending events so insertion walks a list, as in the service.
    for (uint32_t i = 0; i < 8; ++i)
        sched_add_timer(1000000u * (i + 1), nop_timer, 0, nullptr);
    for (auto _ : state) {
        TimerId id = sched_add_timer(500000, nop_timer, 1, nullptr);
        benchmark::DoNotOptimize(sched_cancel_timer(id, nullptr, nullptr));
    }
    state.SetItemsProcessed(state.iterations());
    teardown(s);
}
BENCHMARK(BM_TimerAddCancel);

// Raise vector 1 from this thread, wait until the loop thread has run it.
void BM_BgVectorRoundTrip(benchmark::State &state)
{
    SchedInstance *s = setup();
    register_bg_int(1, vector1);
    std::thread loop([] { sched(); });
    uint64_t raised = 0;
    for (auto _ : state) {
        raise_bg_int1();
        ++raised;
        while (s_vectorRuns.load(std::memory_order_acquire) < raised)
            ;
    }
    sched_stop();
    loop.join();
    state.SetItemsProcessed(state.iterations());
    teardown(s);
}
BENCHMARK(BM_BgVectorRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
