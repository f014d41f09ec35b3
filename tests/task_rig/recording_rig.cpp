/*
 * Runs the scheduler on a clock that moves only by hand and keeps what the recording tasks receive
 * in one shared list. A session begins with startRecording, reads the list through takeRecorded
 * and ends with stopRecording.
 */
#include "tests/task_rig/recording_rig.h"

#include <atomic>

namespace taskrig {

std::vector<Recorded> g_recorded;

namespace {

std::atomic<uint32_t> g_now{1000};

uint32_t rig_clock()
{
    return g_now.load();
}

} // namespace

void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload))
        g_recorded.push_back({self, cls, payload, false});
}

SchedInstance *startRecording(SchedTableFn table)
{
    g_now = 1000;
    sched_set_clock(rig_clock);
    sched_set_task_table(table);
    return init_sched(0);
}

void stopRecording(SchedInstance *inst, void (*freeOne)(const Recorded &))
{
    sched_deinit_tasks(inst);
    sched_free(inst);
    sched_set_clock(nullptr);
    for (const Recorded &m : g_recorded)
        freeOne(m);
    g_recorded.clear();
}

void advanceClock(uint32_t us)
{
    g_now += us;
}

std::vector<Recorded> takeRecorded(QueueId queue)
{
    std::vector<Recorded> out;
    for (Recorded &m : g_recorded)
        if (m.queue == queue && !m.taken) {
            // Taking only marks the entry. The copy shares its payload pointer, which stays valid
            // until stopRecording frees the whole list, taken or not.
            m.taken = true;
            out.push_back(m);
        }
    return out;
}

} // namespace taskrig
