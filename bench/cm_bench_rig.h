// The connection-manager benchmarks' rig: the real CM task, every other task
// a sink of the benchmark's own that frees what reaches it.
#pragma once

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_data.h"
#include "drivers/scheduler/sched.h"

template <void (*Sink)(void **)> void cmBenchTable(uint16_t inst)
{
    for (const DovraTask &t : dovra_task_table) {
        if (t.queue == &cmQueue)
            sched_register_task(t.queue, cmDeinit, cmInit, cmHandler, inst);
        else
            sched_register_task(t.queue, nullptr, nullptr, Sink, inst);
    }
}

template <void (*Sink)(void **)> struct CmBenchRig {
    SchedInstance *inst;
    CmBenchRig()
    {
        sched_set_task_table(cmBenchTable<Sink>);
        inst = init_sched(0);
        sched_run_until_idle(10000);
    }
    ~CmBenchRig()
    {
        sched_deinit_tasks(inst);
        sched_free(inst);
    }
    CmBenchRig(const CmBenchRig &) = delete;
    CmBenchRig &operator=(const CmBenchRig &) = delete;
    static void toCm(MsgClass cls, void *p)
    {
        sched_post_message(cmQueue, cls, p);
        sched_run_until_idle(100);
    }
};
