/*
 * Runs one real task on a test clock, with a recorder registered for every other row of the task
 * table. Messages for the connection manager and the app are collected in two lists, which the rig
 * hands to the test after running the scheduler until idle. Handed-out messages are also held, so
 * their payloads stay valid until the destructor frees them. The state is global, so only one rig
 * may exist at a time.
 */
#include "tests/task_rig/task_rig.h"

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_rfc_data_prim.h"

namespace taskrig {

namespace {

// Never destroyed: what they hold stays reachable when a test ends the
// process on purpose.
std::vector<Msg> &g_cm = *new std::vector<Msg>;
std::vector<Msg> &g_app = *new std::vector<Msg>;
std::vector<Msg> &g_held = *new std::vector<Msg>;
uint32_t g_now;
// The table callback takes no context, so the row under test is kept here.
const TaskUnderTest *g_task;

uint32_t clock_now()
{
    return g_now;
}

void recorder(void **)
{
    QueueId self = sched_running_task();
    MsgClass cls;
    void *payload;
    while (sched_take_message(self, &cls, &payload)) {
        if (self == cmQueue)
            g_cm.push_back({cls, payload});
        else if (self == *g_task->appQueue)
            g_app.push_back({cls, payload});
        else
            pfree(payload);
    }
}

void register_all(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        // Compares the addresses of the queue variables and not the ids in them, so the match does
        // not depend on ids already being assigned.
        if (t.queue == g_task->queue)
            sched_register_task(t.queue, g_task->deinit, g_task->init, g_task->handler, instance);
        else
            sched_register_task(t.queue, nullptr, nullptr, recorder, instance);
    }
}

void free_msg(const Msg &m)
{
    if (m.cls == CM_PRIM)
        cmFreeDownPrim(m.p);
    else
        g_task->freeUp(m.p);
}

std::vector<Msg> hand_over(std::vector<Msg> &from)
{
    std::vector<Msg> v;
    // The swap empties the source list, so each message sits in just one of the global lists and
    // is freed once.
    v.swap(from);
    g_held.insert(g_held.end(), v.begin(), v.end());
    return v;
}

} // namespace

TaskRig::TaskRig(const TaskUnderTest &task)
{
    // Must be set before init_sched, because register_all reads it.
    g_task = &task;
    g_now = 1000;
    sched_set_clock(clock_now);
    sched_set_task_table(register_all);
    inst_ = init_sched(0);
    run();
}

TaskRig::~TaskRig()
{
    // Delivers what is still queued, so that the recorders collect or free it before the lists are
    // released.
    run();
    for (const Msg &m : g_cm)
        free_msg(m);
    for (const Msg &m : g_app)
        free_msg(m);
    for (const Msg &m : g_held)
        free_msg(m);
    g_cm.clear();
    g_app.clear();
    g_held.clear();
    sched_deinit_tasks(static_cast<SchedInstance *>(inst_));
    sched_free(static_cast<SchedInstance *>(inst_));
    sched_set_clock(nullptr);
}

void TaskRig::run()
{
    sched_run_until_idle(10000);
}

void TaskRig::advanceUs(uint32_t us)
{
    g_now += us;
    run();
}

std::vector<Msg> TaskRig::cm()
{
    run();
    return hand_over(g_cm);
}

std::vector<Msg> TaskRig::app()
{
    run();
    return hand_over(g_app);
}

std::vector<Msg> TaskRig::appOf(PrimType type)
{
    std::vector<Msg> out;
    // app() empties the whole list, so messages of other types are not returned by a later call.
    for (const Msg &m : app())
        if (m.type() == type)
            out.push_back(m);
    return out;
}

void TaskRig::post(void *msg, MsgClass cls)
{
    sched_post_message(*g_task->queue, cls, msg);
    run();
}

std::vector<Msg> TaskRig::cmDataReqs()
{
    std::vector<Msg> reqs;
    // Other messages taken along the way go to pendingCm, since cm() will not return them again.
    for (const Msg &m : cm())
        if (m.type() == CM_DATA_REQ)
            reqs.push_back(m);
        else
            pendingCm.push_back(m);
    return reqs;
}

void TaskRig::confirmData(const Msg &dataReq)
{
    // The request's payload is still readable here because the rig holds it after handing it out.
    const CmDataReq *r = dataReq.as<CmDataReq>();
    auto *c = make<CmDataCfm>(CM_DATA_CFM);
    c->linkId = r->linkId;
    c->serverChannel = r->serverChannel;
    post(c);
}

} // namespace taskrig
