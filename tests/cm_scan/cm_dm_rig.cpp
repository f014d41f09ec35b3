/*
 * Runs the device-manager side of the connection manager with recording queues in place of the
 * real tasks. Each message a queue receives is appended to one shared list, from which the
 * accessors pick by queue after letting the scheduler go idle. What they return moves to a kept
 * list, so its pointers stay good until TearDown frees both lists. Handlers are called directly by
 * the tests, and lock releases show up only as messages on cmQueue, where they are counted.
 */
#include "cm_dm_rig.h"

#include <functional>
#include <initializer_list>

#include "core/task_table.h"
#include "drivers/profile_managers/connection_manager/cm_prim.h"
#include "stack/dm/dm_lib.h"

namespace cmtest {

namespace {

uint32_t s_now = 1000;
std::vector<Rec> s_recs;

uint32_t test_clock() { return s_now; }

void collect(void **)
{
    uint16_t t = sched_running_task();
    MsgClass cls = 0;
    void *p = nullptr;
    if (sched_take_message(t, &cls, &p))
        s_recs.push_back({t, cls, p});
}

void table(uint16_t instance)
{
    for (QueueId *q : {&dmQueue, &cmQueue, &scQueue, &sdQueue, &hfQueue, &pbapAppQueue})
        sched_register_task(q, nullptr, nullptr, collect, instance);
}

// Picks the freeing by direction: requests to the device manager and to cmQueue are freed whole by
// their own functions, while an answer first loses its attached parts and then the block itself.
void free_rec(Rec &r)
{
    if (r.cls == CLASS_DM) {
        dmFreeDownPrim(r.prim);
        return;
    }
    if (r.cls == CM_PRIM && r.queue == cmQueue) {
        cmFreeDownPrim(r.prim);
        return;
    }
    if (r.cls == CM_PRIM)
        cmFreeUpstreamPrim(r.cls, r.prim);
    pfree(r.prim);
}

// Splits the list in two and keeps the arrival order in both, so messages of other queues wait for
// their own accessor.
std::vector<Rec> take(const std::function<bool(const Rec &)> &pick)
{
    std::vector<Rec> out, rest;
    for (Rec &r : s_recs)
        (pick(r) ? out : rest).push_back(r);
    s_recs.swap(rest);
    return out;
}

} // namespace

void CmDmRig::SetUp()
{
    root_ = std::make_unique<TestRoot>();
    log_ = std::make_unique<LogCapture>();
    plat_log_set_min_stderr_prio(PLAT_LOG_FATAL);
    s_now = 1000;
    sched_set_clock(test_clock);
    sched_set_task_table(table);
    inst_ = init_sched(0);
    ASSERT_NE(inst_, nullptr);
    app_ = pbapAppQueue;
    other_ = hfQueue;
    cmDmSideInit(&d_);
    run();
}

void CmDmRig::TearDown()
{
    cmDmSideDeinit(&d_);
    sched_deinit_tasks(inst_);
    // Messages no test asked for are freed here. The list is static and would otherwise leak into
    // the next test.
    for (Rec &r : s_recs)
        free_rec(r);
    s_recs.clear();
    for (Rec &r : kept_)
        free_rec(r);
    kept_.clear();
    sched_free(inst_);
    sched_set_clock(nullptr);
    sched_set_task_table(nullptr);
    log_.reset();
    plat_log_set_min_stderr_prio(PLAT_LOG_VERBOSE);
    root_.reset();
}

void CmDmRig::run() { sched_run_until_idle(10000); }

void CmDmRig::advance_ms(uint32_t ms)
{
    s_now += ms * 1000u;
    run();
}

std::vector<Rec> CmDmRig::dm()
{
    run();
    auto v = take([](const Rec &r) { return r.queue == dmQueue; });
    kept_.insert(kept_.end(), v.begin(), v.end());
    return v;
}

std::vector<uint16_t> CmDmRig::dm_types()
{
    std::vector<uint16_t> out;
    for (const Rec &r : dm())
        out.push_back(r.type());
    return out;
}

// Takes everything on cmQueue, including messages that are not releases. A test that wants those
// must call up(cmQueue) before it counts releases.
void CmDmRig::count_releases()
{
    run();
    for (const Rec &r : take([](const Rec &r) { return r.queue == cmQueue; })) {
        if (r.type() == CM_DM_RESTORE_REQ)
            dmReleases_++;
        else if (r.type() == CM_SERVICE_RESTORE_REQ)
            serviceReleases_++;
        kept_.push_back(r);
    }
}

std::vector<Rec> CmDmRig::up(QueueId queue)
{
    run();
    if (queue == cmQueue) {
        // The releases are left in the list, so that a later count still finds them.
        auto v = take([](const Rec &r) { return r.queue == cmQueue && r.type() != CM_DM_RESTORE_REQ &&
                                                 r.type() != CM_SERVICE_RESTORE_REQ; });
        kept_.insert(kept_.end(), v.begin(), v.end());
        return v;
    }
    auto v = take([queue](const Rec &r) { return r.queue == queue; });
    kept_.insert(kept_.end(), v.begin(), v.end());
    return v;
}

std::vector<PrimType> CmDmRig::up_types(QueueId queue)
{
    std::vector<PrimType> out;
    for (const Rec &r : up(queue))
        out.push_back(r.type());
    return out;
}

// Reads each message as a CmResultCfm, so it suits only queues whose waiting messages have that
// layout.
std::vector<std::pair<PrimType, uint8_t>> CmDmRig::results(QueueId queue)
{
    std::vector<std::pair<PrimType, uint8_t>> out;
    for (const Rec &r : up(queue))
        out.push_back({r.type(), r.as<CmResultCfm>()->result});
    return out;
}

int CmDmRig::dm_releases()
{
    count_releases();
    int n = dmReleases_;
    dmReleases_ = 0;
    return n;
}

int CmDmRig::service_releases()
{
    count_releases();
    int n = serviceReleases_;
    serviceReleases_ = 0;
    return n;
}

} // namespace cmtest
