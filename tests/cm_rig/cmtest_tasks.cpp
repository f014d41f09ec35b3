// The connection-manager test build's task table: the service's own table,
// with every row still waiting for its task taken by the scripted stand-in.
// The service's table is compiled into this build under another
// registration name (see CMakeLists.txt).
#include "core/task_table.h"

#include <cstdlib>
#include <cstring>

#include "apps/a2dp_app.h"
#include "apps/hfp_app.h"
#include "tests/cm_rig/cmtest_standin.h"

namespace {

// The hands-free application activates the hands-free manager, which adds
// its service records, listens for phones and owns their eSCO: the
// connection manager's own scenarios keep the stand-in in its row, the
// hands-free scenarios run the application there (CMTEST_HF_APP=1).
bool hf_app_wanted()
{
    const char *v = getenv("CMTEST_HF_APP");
    return v && strcmp(v, "1") == 0;
}

// The rows the product does not run yet are the ones with neither an init
// nor a deinit: every running task has at least its deinit.
bool unbuilt(const DovraTask &t)
{
    if (t.queue == &hfpAppQueue && !hf_app_wanted())
        return true;
    // The AV and AVRCP managers' scenarios play the A2DP application
    // themselves; its own scenarios run it in its row (CMTEST_A2DP_APP=1).
    if (t.queue == &a2dpAppQueue && !cmtestA2dpAppWanted())
        return true;
    return t.init == nullptr && t.deinit == nullptr;
}

} // namespace

bool cmtestA2dpAppWanted()
{
    const char *v = getenv("CMTEST_A2DP_APP");
    return v && strcmp(v, "1") == 0;
}

void dovra_register_tasks(uint16_t instance)
{
    bool first = true;
    for (const DovraTask &t : dovra_task_table) {
        if (unbuilt(t)) {
            sched_register_task(t.queue, first ? cmtestStandinDeinit : nullptr, first ? cmtestStandinInit : nullptr,
                                cmtestStandinHandler, instance);
            first = false;
        } else {
            sched_register_task(t.queue, t.deinit, t.init, t.handler, instance);
        }
    }
}

QueueId cmtestQueueByName(const std::string &name)
{
    for (size_t i = 0; i < DOVRA_TASK_COUNT; i++)
        if (name == dovra_task_table[i].name)
            return (QueueId)i;
    return QUEUE_ID_NONE;
}

const char *cmtestQueueName(QueueId queue)
{
    return queue < DOVRA_TASK_COUNT ? dovra_task_table[queue].name : "?";
}
