// The test build's task table: the service's own table, with the connection
// manager's row taken by the recording stand-in and the hands-free
// application's queue recorded. The service's table is compiled into this
// build under another registration name (see CMakeLists.txt).
#include "core/task_table.h"

#include <cstring>

#include "tests/dm_rig/standin.h"

void dovra_register_tasks(uint16_t instance)
{
    for (const DovraTask &t : dovra_task_table) {
        if (strcmp(t.name, "cm") == 0)
            sched_register_task(t.queue, standinCmDeinit, standinCmInit, standinCmHandler, instance);
        else if (strcmp(t.name, "hfpApp") == 0)
            // The recorder stands in for the whole application here.
            sched_register_task(t.queue, nullptr, nullptr, standinHfpHandler, instance);
        else
            sched_register_task(t.queue, t.deinit, t.init, t.handler, instance);
    }
}
