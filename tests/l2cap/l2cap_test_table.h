// The task table of the L2CAP tests and fuzz targets: the device manager's
// two queues and the two users' queues are sinks of the caller's, L2CAP's
// three tasks are the real ones.
#pragma once

#include "core/task_table.h"
#include "drivers/scheduler/sched.h"
#include "stack/l2cap/l2cap_router.h"
#include "stack/l2cap/l2cap_task.h"

inline void l2capTestTable(uint16_t instance, SchedTaskFn dmSink, SchedTaskFn userSink)
{
    sched_register_task(&dmQueue, nullptr, nullptr, dmSink, instance);
    sched_register_task(&dmAclQueue, nullptr, nullptr, dmSink, instance);
    sched_register_task(&l2capQueue, l2capTaskDeinit, l2capTaskInit, l2capTaskHandler, instance);
    sched_register_task(&l2capRouterQueue, l2capRouterDeinit, l2capRouterInit, l2capRouterHandler, instance);
    sched_register_task(&l2capDmQueue, l2capDmTaskDeinit, nullptr, l2capDmTaskHandler, instance);
    sched_register_task(&cmQueue, nullptr, nullptr, userSink, instance);
    sched_register_task(&sdpQueue, nullptr, nullptr, userSink, instance);
}
