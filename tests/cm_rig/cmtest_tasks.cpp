// The connection-manager test build's task table: the service's own table,
// with the applications' rows and every row still waiting for its task
// taken by the scripted stand-in.
// The service's table is compiled into this build under another
// registration name (see CMakeLists.txt).
#include "core/task_table.h"

#include <cstdlib>
#include <cstring>

#include "tests/cm_rig/cmtest_standin.h"

namespace {

// The applications' rows keep the stand-in, so that the managers' scenarios
// script the application side; a scenario runs real applications by naming
// their rows in CMTEST_APPS ("hfpApp,sppApp"). CMTEST_HF_APP=1 names hfpApp,
// CMTEST_PAIR_APPS=1 the pairing and device-management rows, CMTEST_A2DP_APP=1
// the A2DP application's.
const char *const kApplicationRows[] = {"scApp", "hfpApp", "pbapApp", "a2dpApp", "sppApp"};

bool env_is_one(const char *name)
{
    const char *v = getenv(name);
    return v && strcmp(v, "1") == 0;
}

bool app_wanted(const char *row)
{
    if (strcmp(row, "hfpApp") == 0 && env_is_one("CMTEST_HF_APP"))
        return true;
    if ((strcmp(row, "scApp") == 0 || strcmp(row, "pbapApp") == 0) && env_is_one("CMTEST_PAIR_APPS"))
        return true;
    if (strcmp(row, "a2dpApp") == 0 && env_is_one("CMTEST_A2DP_APP"))
        return true;
    const char *list = getenv("CMTEST_APPS");
    if (!list)
        return false;
    size_t n = strlen(row);
    for (const char *p = list; (p = strstr(p, row)) != nullptr; p += n) {
        bool starts = p == list || p[-1] == ',';
        bool ends = p[n] == 0 || p[n] == ',';
        if (starts && ends)
            return true;
    }
    return false;
}

bool application_row(const DovraTask &t)
{
    for (const char *row : kApplicationRows)
        if (strcmp(t.name, row) == 0)
            return true;
    return false;
}

// Rows the product does not run yet have neither an init nor a deinit.
bool unbuilt(const DovraTask &t)
{
    if (application_row(t))
        return !app_wanted(t.name) || (t.init == nullptr && t.deinit == nullptr);
    return t.init == nullptr && t.deinit == nullptr;
}

} // namespace

bool cmtestA2dpAppWanted()
{
    return app_wanted("a2dpApp");
}

const char *cmtestProbeRow()
{
    static const char *const kOrder[] = {"a2dpApp", "sppApp", "pbapApp", "scApp", "hfpApp"};
    for (const char *row : kOrder)
        if (!app_wanted(row))
            return row;
    return "a2dpApp";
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
